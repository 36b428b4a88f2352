/*
 * Carries page calls to the command dispatcher and the answers back. The constructor installs the
 * handler and the script holding the key; each message then passes through on_message to deliver,
 * which checks the view's address, the key and the command name in that order before dispatching.
 * The answer may come from another thread, so both answering and releasing the reply are moved to
 * the main thread.
 */
#include "invoke_bridge.h"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "gtk_support.h"
#include "page_scheme.h"
#include "tervox/commands/dispatcher.h"
#include "tervox/foundation/ids.h"

namespace tervox::shell {

namespace {

// The user script; "@KEY@" becomes the invoke key.
constexpr std::string_view kInvokeScript = R"js((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.tervox;
  const post = channel.postMessage.bind(channel);
  const key = '@KEY@';
  const textOf = (error) => (error instanceof Error ? error.message : String(error));
  function tervoxInvoke(cmd, ...rest) {
    let message;
    try {
      message = JSON.stringify(rest.length > 0 ? { key, cmd, args: rest[0] ?? null } : { key, cmd });
    } catch (error) {
      return Promise.reject(textOf(error));
    }
    return post(message).then((text) => JSON.parse(text), (error) => { throw textOf(error); });
  }
  Object.defineProperty(window, 'tervoxInvoke', { value: tervoxInvoke });
})();
)js";

// One call waiting for its answer: the reply and the script context that
// the answer's value is made in.
class PendingReply {
 public:
  // Takes its own references to the reply and the context, because the answer may come after the
  // signal handler has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(GObjectRef<JSCContext>::share(context)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply_); }

  // On the main thread.
  void answer(const commands::Answer& answer) {
    if (answer) {
      auto value = GObjectRef<JSCValue>::adopt(jsc_value_new_string(context_.get(), answer->c_str()));
      webkit_script_message_reply_return_value(reply_, value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_, answer.error().c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectRef<JSCContext> context_;
};

}  // namespace

InvokeBridge::InvokeBridge(WebKitUserContentManager* manager, desktop::AppHandle& app)
    : app_(app), key_(new_random_id()) {
  const std::string name(kInvokeHandlerName);
  // Connected before the handler is registered, so no message can arrive without a receiver.
  connect(manager, ("script-message-with-reply-received::" + name).c_str(), &InvokeBridge::on_message, this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);

  std::string source(kInvokeScript);
  // Replaces the five characters of the placeholder before the script is handed to WebKit, so the
  // page gets this bridge's own key.
  source.replace(source.find("@KEY@"), 5, key_);
  const std::string allowed = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

gboolean InvokeBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  try {
    static_cast<InvokeBridge*>(self)->deliver(value, reply);
  } catch (...) {
    // A call whose delivery failed is answered by WebKit (with undefined)
    // once its reply is released; the page goes on.
  }
  // TRUE marks the message as handled, and WebKit then calls no further handler.
  return TRUE;
}

void InvokeBridge::deliver(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The last holder may be a worker thread; the reply is released on the
  // main thread all the same.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(value)), [](PendingReply* done) {
    run_on_main_thread_now_or_later([done] { delete done; });
  });
  // Until attach has set the view there is no address to compare, and each call is refused as
  // foreign.
  const char* shown = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (shown == nullptr || !is_page_uri(shown) || !jsc_value_is_string(value)) {
    // The page's own address with a value that is not a string gives the malformed text; a missing
    // or other address gives the foreign text.
    pending->answer(
        std::unexpected(std::string(shown != nullptr && is_page_uri(shown) ? kMalformedCallText : kForeignCallText)));
    return;
  }
  char* text = jsc_value_to_string(value);
  // Text that is not JSON yields a discarded value instead of an exception. It is no object, so it
  // fails the key test below and is refused as foreign.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  g_free(text);
  const auto key = message.is_object() ? message.find("key") : message.end();
  // The order of the tests matters: the iterator is read only once the message is known to be an
  // object that has the key.
  if (!message.is_object() || key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != key_) {
    pending->answer(std::unexpected(std::string(kForeignCallText)));
    return;
  }
  // From here the caller has proved the key, so a missing or non-string name is called malformed,
  // not foreign.
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    pending->answer(std::unexpected(std::string(kMalformedCallText)));
    return;
  }
  const std::string command = cmd->get<std::string>();
  commands::Payload payload;
  // Without "args" the payload stays as default-constructed, while an explicit null is passed on
  // as JSON null.
  if (auto args = message.find("args"); args != message.end()) payload = std::move(*args);

  // The captured pointer keeps the reply alive for as long as the responder or a queued answer
  // exists.
  commands::Responder respond([pending](commands::Answer answer) {
    run_on_main_thread_now_or_later([pending, answer = std::move(answer)] { pending->answer(answer); });
  });
  // The responder is passed without being moved, so it can still reject here when no command has
  // that name.
  if (!commands::invoke_handler(app_, command, std::move(payload), respond)) {
    respond.reject(fmt::format("Command {} not found", command));
  }
}

}  // namespace tervox::shell
