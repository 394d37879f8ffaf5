#pragma once

#include <string>

namespace platform::clipboard {

// Replaces the text of the system clipboard with the UTF-8 text. On Linux through xclip (else
// xsel; wl-copy under Wayland), started without a shell; on Windows through the Win32
// clipboard. Throws std::runtime_error with a Spanish message when no tool or display is there.
void set_text(std::string const& text);

}
