#pragma once

// The login wait: gives the operator two minutes to link the account by scanning the QR code
// that the web client shows, and ends the process when nobody does.

#include "platform/webdriver/webdriver.hpp"
#include "run/context.hpp"

namespace browser {

// Returns once the account is linked (or was linked already). After twelve passes of ten
// seconds with the QR code still waiting, it ends the process through the host with status 1.
void verify_auth_wsp_web(run::Context& ctx, platform::webdriver::Wait const& wait);

}
