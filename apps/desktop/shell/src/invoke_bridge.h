#pragma once
// The page's one invoke function, `tervoxInvoke(cmd, args)`, over a script
// message handler with reply, and the delivery of each call to the command
// dispatcher.
//
// Wire form of a call (the handler "tervox"): the JSON text
//   {"key": <this process's invoke key>, "cmd": <name>, "args": <value>}
// with "args" left out when the page passed none (an argument given as
// undefined travels as null). The answer is the
// dispatcher's JSON text, which the invoke function parses, or a rejection
// whose text the invoke function rejects with (a plain string).
//
// Calls are accepted only from the application's own page in the main
// frame: the function is defined by a user script injected into the top
// frame of the page's origin only, it carries a random key that no other
// document learns, and the view must show the page's origin when the call
// arrives. Anything else is rejected without reaching the dispatcher.
// Neither calls nor answers are ever logged.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "tervox/desktop/app_handle.h"

namespace tervox::shell {

inline constexpr std::string_view kInvokeHandlerName = "tervox";
inline constexpr std::string_view kForeignCallText = "Calls are accepted only from the application's page";
inline constexpr std::string_view kMalformedCallText = "Malformed command call";

class InvokeBridge {
 public:
  // Registers the handler and the user script on `manager`. `app` must
  // outlive the bridge.
  InvokeBridge(WebKitUserContentManager* manager, desktop::AppHandle& app);
  InvokeBridge(const InvokeBridge&) = delete;
  InvokeBridge& operator=(const InvokeBridge&) = delete;

  // The view whose page may call; set once it exists.
  void attach(WebKitWebView* view) { view_ = view; }

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void deliver(JSCValue* value, WebKitScriptMessageReply* reply);

  desktop::AppHandle& app_;
  const std::string key_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace tervox::shell
