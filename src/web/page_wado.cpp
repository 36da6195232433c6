#include "web/cgi_page.h"

namespace tarvo::web {

// WADO requests.
void ServeWadoRequest(CgiPage& page) {
  // Not served yet: like a mode without a page, it writes nothing.
  (void)page;
}

}  // namespace tarvo::web
