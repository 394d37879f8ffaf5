#pragma once

// Environment variables of the test process, as UTF-8 text on every system (on Windows through the
// wide-character environment, which the programs started afterwards inherit).

#include <string>

namespace testing_support {

void set_environment(std::string const& name, std::string const& value);
void unset_environment(std::string const& name);

}
