#pragma once

#include <string>

namespace platform::clipboard {

// Replaces the text of the system clipboard with the UTF-8 text. On Linux through xclip (else
// xsel; wl-copy under Wayland), started without a shell; on Windows through the Win32
// clipboard. Throws std::runtime_error with a Spanish message when no tool or display is there.
void set_text(std::string const& text);

// The text the system clipboard holds now, as UTF-8: what a paste would bring. On Linux through
// xclip -o (else xsel; wl-paste under Wayland), on Windows through the Win32 clipboard. An empty
// clipboard, or one without text, reads as an empty text. Throws std::runtime_error with a Spanish
// message when no tool or display is there.
std::string get_text();

}
