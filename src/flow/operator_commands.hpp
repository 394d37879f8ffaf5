#pragma once

// The operator's commands on the local journal: what needs a person, and the release of one
// record after its chat was checked. Neither starts a browser or sends anything.

#include "backend/connection.hpp"
#include "settings/settings.hpp"

#include <string>

namespace flow {

// `tolvane-cliente --help`: the options, where the configuration is read from and how an operator
// of this system runs the client, then the configuration file this very run would read. Returns 0.
int help_main();

// `tolvane-cliente --journal`: prints the records in doubt, the writes given up and waiting, and
// the campaigns interrupted or skipped, with tenant, ids, recipient, time and reason, from the
// journal of the values' root. Returns 0.
int journal_main(settings::Values const& values);

// `tolvane-cliente --release ID` (or CLIENTE:ID when the id is in the journal of several
// clients): lets one record in doubt or decided be sent once more, in the journal of the
// connection's root; the write that lists it again is addressed to the record's tenant, whose
// values the connection's settings take. Nothing is sent here. Returns 0 when released.
int release_main(backend::Connection const& connection, std::string const& argument);

}
