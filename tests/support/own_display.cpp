// Linked into every browser and end-to-end test program: each test process runs its browser, its
// clipboard tool and the clients it starts on an X display of its own, so that tests can run side
// by side without sharing a screen or a clipboard. A developer who wants to watch a test on the
// desktop sets TOLVANE_TEST_SHARED_DISPLAY=1 (the test then uses DISPLAY as it is).

#include "platform/display/virtual_display.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

class OwnDisplay : public ::testing::Environment {
public:
    void SetUp() override
    {
        char const* shared = std::getenv("TOLVANE_TEST_SHARED_DISPLAY");
        if (shared && std::string(shared) == "1" && std::getenv("DISPLAY"))
            return;
        try {
            m_display = std::make_unique<platform::display::VirtualDisplay>();
        } catch (std::exception const& e) {
            // The tests that need a display skip themselves without one and say why.
            std::cerr << "no X display of this test's own: " << e.what() << '\n';
            ::unsetenv("DISPLAY");
            return;
        }
        ::setenv("DISPLAY", m_display->name().c_str(), 1);
        ::setenv("XAUTHORITY", m_display->authority_file().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }

    void TearDown() override { m_display.reset(); }

private:
    std::unique_ptr<platform::display::VirtualDisplay> m_display;
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

}
