// The certificate authorities that a process's outside calls trust, loaded once per process
// instead of once per TLS connection: the file of [Services] CAFile in place of libcurl's default
// bundle when set, and libcurl's default folder of authorities, exactly what libcurl itself
// loads for a request of CurlEasy (so the trust is the same). The store is built again when
// CAFile names another file, at each reload of the settings (the file may have been replaced
// under the same name), or after a day, so that renewed authorities are read.
//
// Used by one thread at a time, like the rest of the process's calls (call_engine.hpp).
#pragma once

#include "outbound/http.hpp"

namespace dossierxml {

// Sets `easy` to verify TLS peers against the process's store, building it when needed. When the
// store cannot be built (CAFile unreadable or holding no certificate), leaves `easy` as it is:
// libcurl then loads the authorities itself and reports the failure as it always has. Throws
// HttpError when libcurl refuses an option.
void use_process_ca_store(CurlEasy& easy);

}  // namespace dossierxml
