#include "web/cgi_page.h"

namespace tarvo::web {

// Images, viewers and downloads.
void ServeImagePage(CgiPage& page) {
  // Not served yet: like a mode without a page, it writes nothing.
  (void)page;
}

}  // namespace tarvo::web
