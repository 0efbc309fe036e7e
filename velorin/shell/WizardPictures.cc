// The wizard's pictures: the watermark beside its outer pages (bitmap 152)
// and the picture of its page headers (bitmap 153), files in res/ compiled
// into the library.
#include "platform/gui/app.h"
#include "velorin/shell/DiagnosticsSheet.h"

namespace wizard {

void RegisterWizardResources() {
    static const bool registered = [] {
        static constexpr zx::gui::BitmapEntry table[] = {{IDB_WATERMARK, ":/velorin/shell/wizard-watermark.png"},
                                                         {IDB_HEADER, ":/velorin/shell/wizard-header.png"}};
        zx::gui::registerBitmaps(kResourceModule, table);
        return true;
    }();
    (void)registered;
}

}  // namespace wizard
