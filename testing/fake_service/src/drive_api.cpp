#include "impl.h"

namespace tervox::fake_service {

void add_drive_api(FakeService::Impl& impl) {
  impl.add_builtin("GET", "/api/v1/drive/capabilities", Access::Account,
                   [](const RouteCall&, httplib::Response& res, State&) {
                     reply_json(res, 200, Json{{"protocol", "sync-versions-repair-v1"}});
                   });
}

}  // namespace tervox::fake_service
