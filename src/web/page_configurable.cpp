#include "web/cgi_page.h"

namespace tarvo::web {

// Pages described in dicom.ini: [DefaultPage], [AnyPage] and a section per page.
void ServeConfigurablePage(CgiPage& page) {
  // Not served yet: like a mode without a page, it writes nothing.
  (void)page;
}

}  // namespace tarvo::web
