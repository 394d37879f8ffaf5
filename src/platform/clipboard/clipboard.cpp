#include "platform/clipboard/clipboard.hpp"

#include <stdexcept>

namespace platform::clipboard {

// TODO: replace with the xclip / xsel / wl-copy / Win32 implementation.
void set_text(std::string const&)
{
    throw std::runtime_error("Portapapeles no disponible");
}

}
