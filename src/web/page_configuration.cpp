#include "web/cgi_page.h"

namespace tarvo::web {

// The configuration listings: the server settings, accepted SOP classes, the database layout and
// the dictionary.
void ServeConfigurationPage(CgiPage& page) {
  // Not served yet: like a mode without a page, it writes nothing.
  (void)page;
}

}  // namespace tarvo::web
