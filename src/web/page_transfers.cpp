#include "web/cgi_page.h"

namespace tarvo::web {

// Transfers, uploads, attaching files and deletions.
void ServeTransferPage(CgiPage& page) {
  // Not served yet: like a mode without a page, it writes nothing.
  (void)page;
}

}  // namespace tarvo::web
