#include "web/cgi_page.h"

namespace tarvo::web {

// The worklist records: the listing, the edit and add forms, saving and deleting.
void ServeRecordPage(CgiPage& page) {
  // Not served yet: like a mode without a page, it writes nothing.
  (void)page;
}

}  // namespace tarvo::web
