// For the programs that use the server's parts without quayd's start (the
// unit tests, the fuzz targets): the session state is made as the
// program starts.

#include "ftpd/quayd.h"

[[maybe_unused]] static const bool session_made = (quayd_session_make(), true);
