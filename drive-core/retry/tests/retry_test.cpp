/*
 * Checks the retry loop, its backoff, the observer slots and the rules and texts for failures. The
 * RetryLoop tests run on a fake clock and compare the time slept and the statuses heard with exact
 * schedules, so a change to the backoff table, the sleep step or the retry limit shows up here as
 * changed numbers. The RetryObserverSlot tests cover nesting and threads without any wait. The
 * remaining ones are tables of failures with the expected verdict or wording.
 */
#include "tervox/retry/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tervox/platform/clock.h"
#include "tervox/retry/transport_error.h"

namespace tervox::retry {
namespace {

using namespace std::chrono_literals;
using http::HttpErrorKind;

IoError reset_error() { return IoError(IoErrorKind::ConnectionReset, "connection reset"); }

// Every test runs its waits on a fake clock and leaves the thread's slots as
// it found them.
class RetryLoop : public ::testing::Test {
 protected:
  // Must be declared before clock_guard, which puts this clock in the thread's slot and takes it
  // out again before the clock is destroyed. Sleeping on it has to move its time forward, or
  // backoff_wait would never reach a deadline.
  platform::FakeClock clock;
  RetryClockGuard clock_guard{clock};
  std::vector<RetryStatus> heard;
  // The last-error slot as it stood at each waiting report, which shows that the text is set
  // before the wait and not after it.
  std::vector<std::optional<std::string>> slot_while_waiting;

  RetryObserver recording_observer(std::function<bool(const RetryStatus&)> answer) {
    return make_retry_observer([this, answer](const RetryStatus& s) {
      // Recorded before `answer` is asked, so the call that stops a wait is in `heard` too.
      heard.push_back(s);
      if (std::holds_alternative<RetryWaiting>(s)) slot_while_waiting.push_back(last_transfer_error());
      return answer(s);
    });
  }

  std::vector<RetryWaiting> waits() const {
    std::vector<RetryWaiting> out;
    for (const auto& s : heard) {
      if (const auto* w = std::get_if<RetryWaiting>(&s)) out.push_back(*w);
    }
    return out;
  }
  int idles() const {
    int n = 0;
    for (const auto& s : heard) n += std::holds_alternative<RetryIdle>(s) ? 1 : 0;
    return n;
  }
};

// Six waits of 1, 2, 4, 8, 16 and 30 s separate seven attempts; the seventh failure asks for wait
// 7, which is refused without an observer, and the loop hands back that failure.
TEST_F(RetryLoop, WithoutObserverMakesSevenAttemptsWithTheFixedBackoff) {
  int attempts = 0;
  std::vector<platform::Clock::Duration> slept_before_attempt;
  auto result = retry_transient([&]() -> std::expected<int, IoError> {
    ++attempts;
    slept_before_attempt.push_back(clock.total_slept());
    return std::unexpected(reset_error());
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(attempts, 7);
  // Running sums of the waits: 1, 1 + 2 = 3, 3 + 4 = 7, up to 31 + 30 = 61.
  const std::vector<platform::Clock::Duration> expected = {0s, 1s, 3s, 7s, 15s, 31s, 61s};
  EXPECT_EQ(slept_before_attempt, expected);
  for (auto step : clock.sleeps()) EXPECT_EQ(step, 100ms);
  EXPECT_FALSE(last_transfer_error().has_value());
}

TEST_F(RetryLoop, ObserverThatGoesOnRetriesPastTheLimitAndHearsTheCountdown) {
  RetryObserverGuard guard(recording_observer([](const RetryStatus&) { return true; }));
  int attempts = 0;
  auto result = retry_transient([&]() -> std::expected<int, IoError> {
    // Nine failures and then a success, three retries more than the limit that applies without an
    // observer.
    if (++attempts < 10) return std::unexpected(reset_error());
    return 42;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(attempts, 10);
  EXPECT_EQ(clock.total_slept(), 61s + 3 * 30s);

  // Each wait counts down from its length to 1; waits from the sixth on last 30 s.
  const auto w = waits();
  const std::uint64_t lengths[] = {1, 2, 4, 8, 16, 30, 30, 30, 30};
  std::size_t i = 0;
  for (std::uint32_t attempt = 1; attempt <= 9; ++attempt) {
    ASSERT_LT(i, w.size());
    EXPECT_EQ(w[i].attempt, attempt);
    EXPECT_EQ(w[i].seconds_left, lengths[attempt - 1]);
    std::uint64_t previous = w[i].seconds_left;
    // Consumes the reports of one wait. A 2 s wait gives 21 of them: ten reading 2, for 2.0 down
    // to 1.1 s left, then eleven reading 1, the last at the deadline.
    while (i < w.size() && w[i].attempt == attempt) {
      EXPECT_LE(w[i].seconds_left, previous);
      EXPECT_GE(w[i].seconds_left, 1u);
      previous = w[i].seconds_left;
      ++i;
    }
    EXPECT_EQ(previous, 1u);
  }
  EXPECT_EQ(i, w.size());
  // The success after retries is told once; the last-error text was there during the waits.
  EXPECT_EQ(idles(), 1);
  EXPECT_TRUE(std::holds_alternative<RetryIdle>(heard.back()));
  // The slot holds a general text for an I/O failure, not the message "connection reset" of the
  // error itself.
  for (const auto& text : slot_while_waiting) EXPECT_EQ(text, "Временная ошибка передачи");
  EXPECT_FALSE(last_transfer_error().has_value());
}

// A failure type without a stop error of its own.
struct PlainFailure {
  std::string text;
};

}  // namespace

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// enclosing the template, and before the first retry_transient call that uses it. It has no
// `stopped` member, which is what makes the loop return the failure itself after a stop.
template <>
struct RetryTraits<PlainFailure> {
  static bool is_transient(const PlainFailure&) { return true; }
  static std::string last_error_text(const PlainFailure& f) { return f.text; }
};

namespace {

TEST_F(RetryLoop, StopDuringBackoffEndsTheWaitAsAStop) {
  // The observer stops on its third call: the wait ends after two 100 ms steps,
  // and the caller sees the stop, not the failure that was waited on.
  int calls = 0;
  // `calls` has to be declared before the guard, since the guard's end calls the observer once
  // more with RetryIdle.
  RetryObserverGuard guard(recording_observer([&](const RetryStatus&) { return ++calls < 3; }));
  int attempts = 0;
  auto result = retry_transient([&]() -> std::expected<int, IoError> {
    ++attempts;
    return std::unexpected(IoError(IoErrorKind::TimedOut, "timed out"));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(result.error().message(), "Операция остановлена пользователем");
  // The stop error must be permanent, or an outer retry loop would start the stopped work again.
  EXPECT_FALSE(is_transient_io_error(result.error()));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(clock.total_slept(), 200ms);
  // A loop that ends by a stop sends no idle report of its own; the guard's report comes after
  // this check.
  EXPECT_EQ(idles(), 0);
  EXPECT_FALSE(last_transfer_error().has_value());

  // A failure type that has no stop error keeps the failure waited on.
  calls = 0;
  auto plain = retry_transient([]() -> std::expected<int, PlainFailure> { return std::unexpected(PlainFailure{"x"}); });
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().text, "x");
}

TEST_F(RetryLoop, StopAtTheFirstWaitingCallDoesNotSleep) {
  RetryObserverGuard guard(recording_observer([](const RetryStatus&) { return false; }));
  auto result = retry_transient([]() -> std::expected<int, IoError> { return std::unexpected(reset_error()); });
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(clock.sleeps().empty());
  ASSERT_EQ(waits().size(), 1u);
  // The observer is asked before the first sleep, so one report is heard, for wait 1 with 1 s
  // left, and no time passes.
  EXPECT_EQ(waits()[0], (RetryWaiting{1, 1}));
}

// RetryIdle is meant to end a wait that was announced; with no wait before it, neither a success
// nor a permanent failure may produce a report.
TEST_F(RetryLoop, FirstTrySuccessAndPermanentFailuresTellTheObserverNothing) {
  RetryObserverGuard guard(recording_observer([](const RetryStatus&) { return true; }));
  auto ok = retry_transient([]() -> std::expected<int, IoError> { return 1; });
  EXPECT_TRUE(ok.has_value());
  int attempts = 0;
  auto stopped = retry_transient([&]() -> std::expected<int, IoError> {
    ++attempts;
    return std::unexpected(IoError(IoErrorKind::Interrupted, "Операция остановлена пользователем"));
  });
  EXPECT_FALSE(stopped.has_value());
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(RetryLoop, WaitBackoffEdges) {
  // 0 is treated as the first wait, 1 s.
  EXPECT_TRUE(wait_backoff(0));
  EXPECT_EQ(clock.total_slept(), 1s);
  // Without an observer 7 is the first refused number, and the total stays at 1 s because the
  // refusal comes before any sleep. wait_backoff gives false for this and for a stop alike;
  // backoff_wait tells them apart.
  EXPECT_FALSE(wait_backoff(7));
  EXPECT_EQ(backoff_wait(7), BackoffOutcome::GiveUp);  // the limit, not a stop
  EXPECT_EQ(clock.total_slept(), 1s);
  // The last number allowed without an observer: 30 s, which brings the total to 31 s.
  EXPECT_TRUE(wait_backoff(6));
  EXPECT_EQ(clock.total_slept(), 31s);
  RetryObserverGuard guard(make_retry_observer([](const RetryStatus&) { return true; }));
  // An observer lifts the limit, and the table index is held at the last entry, so the largest
  // number waits 30 s like the sixth.
  EXPECT_TRUE(wait_backoff(UINT32_MAX));
  EXPECT_EQ(clock.total_slept(), 61s);
}

TEST_F(RetryLoop, ObserverThatBlocksPastTheDeadlineStartsTheNextAttemptAtOnce) {
  // The observer holds the thread for 5 s of clock time on the first report of a 1 s wait.
  bool first = true;
  RetryObserverGuard guard(make_retry_observer([&](const RetryStatus&) {
    // The exchange lets the first call alone move the clock. The deadline lies at 1 s and the time
    // after the report is 5 s, so backoff_wait returns Retry before its first sleep.
    if (std::exchange(first, false)) clock.advance(5s);
    return true;
  }));
  EXPECT_TRUE(wait_backoff(1));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(RetryObserverSlot, GuardsNestAndRestoreTellIdle) {
  std::vector<std::string> log;
  auto named = [&](std::string name) {
    // `name` is captured by copy because the parameter is gone once the observer is returned;
    // `log` is captured by reference and must outlive both guards.
    return make_retry_observer([&log, name](const RetryStatus& s) {
      log.push_back(name + (std::holds_alternative<RetryIdle>(s) ? ":idle" : ":waiting"));
      return true;
    });
  };
  // With an empty slot nothing is cancelled and the idle notice goes nowhere, so these lines leave
  // the log empty.
  EXPECT_EQ(current_retry_observer(), nullptr);
  EXPECT_FALSE(is_cancelled());
  notify_retry_idle();
  {
    RetryObserverGuard outer(named("outer"));
    {
      RetryObserverGuard inner(named("inner"));
      notify_retry_idle();
    }
    EXPECT_FALSE(is_cancelled());
  }
  EXPECT_EQ(current_retry_observer(), nullptr);
  // In order: the notice sent to inner, inner's removal, the is_cancelled question put to outer,
  // outer's removal. Asking for cancellation reaches the observer as RetryIdle, which is why it is
  // logged as idle.
  const std::vector<std::string> expected = {"inner:idle", "inner:idle", "outer:idle", "outer:idle"};
  EXPECT_EQ(log, expected);
}

TEST(RetryObserverSlot, SlotsArePerThreadAndAnObserverCanBeHandedOn) {
  // Atomic because the observer runs on the worker as well as on this thread.
  std::atomic<int> calls{0};
  auto observer = make_retry_observer([&](const RetryStatus&) {
    ++calls;
    return false;
  });
  RetryObserverGuard guard(observer);
  set_last_transfer_error("main thread text");
  // The capture is evaluated on this thread, so `handed` is the main thread's observer; the same
  // call inside the worker finds an empty slot.
  std::thread worker([handed = current_retry_observer()] {
    EXPECT_EQ(current_retry_observer(), nullptr);
    EXPECT_FALSE(last_transfer_error().has_value());
    RetryObserverGuard own(handed);
    EXPECT_TRUE(is_cancelled());
  });
  // Joined before the count is read, so the worker's two calls are complete.
  worker.join();
  EXPECT_TRUE(is_cancelled());
  EXPECT_EQ(calls.load(), 3);  // the worker's question, its restore, this thread's question
  EXPECT_EQ(last_transfer_error(), "main thread text");
  // The slot belongs to the thread, not to the test, so a text left here would be seen by later
  // tests on this thread.
  clear_last_transfer_error();
}

TEST(TransientRule, HttpClientFailures) {
  struct Case {
    HttpError error;
    bool transient;
  };
  // The 501 and 505 rows show that server errors are not transient as a class; the listed codes
  // alone are.
  const Case cases[] = {
      {HttpError::status_error(408, "u"), true},       {HttpError::status_error(425, "u"), true},
      {HttpError::status_error(429, "u"), true},       {HttpError::status_error(500, "u"), true},
      {HttpError::status_error(502, "u"), true},       {HttpError::status_error(503, "u"), true},
      {HttpError::status_error(504, "u"), true},       {HttpError::status_error(400, "u"), false},
      {HttpError::status_error(401, "u"), false},      {HttpError::status_error(404, "u"), false},
      {HttpError::status_error(501, "u"), false},      {HttpError::status_error(505, "u"), false},
      {HttpError(HttpErrorKind::Request, "x"), true},  {HttpError(HttpErrorKind::Body, "x"), true},
      {HttpError(HttpErrorKind::Decode, "x"), true},   {HttpError(HttpErrorKind::Upgrade, "x"), true},
      {HttpError(HttpErrorKind::Builder, "x"), false}, {HttpError(HttpErrorKind::Redirect, "x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(is_transient_http_error(c.error), c.transient);
    EXPECT_EQ(TransportError(TransportError::Http{c.error}).is_transient(), c.transient);
    // An I/O error carrying the failure is judged by it, whatever its own kind.
    EXPECT_EQ(is_transient_io_error(IoError::wrapping(IoErrorKind::Interrupted, c.error)), c.transient);
  }
}

TEST(TransientRule, IoErrors) {
  struct Case {
    IoError error;
    bool transient;
  };
  // Kind Other is decided by its text: the three client descriptions pass, one of them with ": x"
  // added, while other texts fail. In the wrapping rows the inner failure decides, so TimedOut
  // around a 404 is false, and Other around a Body failure with BrokenPipe is true after two steps
  // inward.
  const Case cases[] = {
      {IoError(IoErrorKind::ConnectionReset, "x"), true},
      {IoError(IoErrorKind::ConnectionAborted, "x"), true},
      {IoError(IoErrorKind::NotConnected, "x"), true},
      {IoError(IoErrorKind::BrokenPipe, "x"), true},
      {IoError(IoErrorKind::TimedOut, "x"), true},
      {IoError(IoErrorKind::UnexpectedEof, "x"), true},
      {IoError(IoErrorKind::Other, std::string(http::kBodyFailureText) + ": x"), true},
      {IoError(IoErrorKind::Other, std::string(http::kBodyStalledText)), true},
      {IoError(IoErrorKind::Other, std::string(http::kDecodeFailureText)), true},
      {IoError(IoErrorKind::Other, "Передача данных с сервером прервана"), false},
      {IoError(IoErrorKind::Other, "File changed during fingerprinting"), false},
      {IoError(IoErrorKind::Interrupted, "Операция остановлена пользователем"), false},
      {IoError(IoErrorKind::NotFound, "x"), false},
      {IoError(IoErrorKind::PermissionDenied, "x"), false},
      {IoError(IoErrorKind::StorageFull, "x"), false},
      {IoError::wrapping(IoErrorKind::Other, TransportError(TransportError::Invalid{"bad"})), false},
      {IoError::wrapping(IoErrorKind::Other, TransportError(TransportError::NotReplayable{})), false},
      {IoError::wrapping(IoErrorKind::Other, TransportError(TransportError::Http{HttpError::status_error(503, "u")})),
       true},
      {IoError::wrapping(IoErrorKind::TimedOut,
                         TransportError(TransportError::Http{HttpError::status_error(404, "u")})),
       false},
      {IoError::wrapping(IoErrorKind::Other,
                         TransportError(TransportError::Body{IoError(IoErrorKind::BrokenPipe, "x")})),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(io_error_kind_name(c.error.kind())) + " " + c.error.text());
    EXPECT_EQ(is_transient_io_error(c.error), c.transient);
    // A Body failure must give the same verdict as the I/O error it holds, so the table is run a
    // second time through TransportError.
    EXPECT_EQ(TransportError(TransportError::Body{c.error}).is_transient(), c.transient);
  }
  EXPECT_FALSE(TransportError(TransportError::Invalid{"x"}).is_transient());
  EXPECT_FALSE(TransportError(TransportError::NotReplayable{}).is_transient());
}

TEST(TransportErrorText, EveryVariant) {
  const HttpError refused = HttpError(HttpErrorKind::Request, "Connection refused").with_url("https://h/p");
  // Neither the client's message nor the URL appears in the text, which gives a general wording
  // for the failure instead.
  EXPECT_EQ(TransportError(TransportError::Http{refused}).text(), "Ошибка HTTP-транспорта: связь с сервером прервана");
  EXPECT_EQ(
      TransportError(TransportError::Body{IoError(IoErrorKind::Interrupted, "Операция остановлена пользователем")})
          .text(),
      "Чтение HTTP-ответа: Операция остановлена пользователем");
  // For an invalid reply the message is passed on unchanged after the prefix.
  EXPECT_EQ(transport_error_text(TransportError(TransportError::Invalid{"missing field `x` at line 1 column 2"})),
            "Некорректный ответ сервера: missing field `x` at line 1 column 2");
  EXPECT_EQ(TransportError(TransportError::NotReplayable{}).text(), "Запрос не поддерживает безопасное повторение");
  EXPECT_EQ(TransportError(TransportError::NotReplayable{}).debug(), "NotReplayable");
  EXPECT_EQ(TransportError(TransportError::Invalid{"m"}).debug(), "Invalid(m)");
  EXPECT_EQ(HttpError::status_error(404, "https://h/p").text(), "не найдено на сервере (HTTP 404)");
}

TEST(DescribeHttpFailure, FirstMatchingLine) {
  struct Case {
    HttpError error;
    const char* text;
  };
  // The order of the tests matters in two rows: a request with both the timeout and the connect
  // mark reads as a timeout, and so does a body failure marked as timed out. Upgrade has no
  // wording of its own and falls through to the last one.
  const Case cases[] = {
      {HttpError::status_error(503, "u"), "Сервер вернул HTTP 503"},
      {HttpError(HttpErrorKind::Request, "x").timed_out().connect_failure(),
       "Истекло время ожидания ответа или соединения"},
      {HttpError(HttpErrorKind::Body, "x").timed_out(), "Истекло время ожидания ответа или соединения"},
      {HttpError(HttpErrorKind::Request, "x").connect_failure(), "Не удалось установить соединение с сервером"},
      {HttpError(HttpErrorKind::Body, "x"), "Соединение прервалось при чтении ответа"},
      {HttpError(HttpErrorKind::Decode, "x"), "Соединение прервалось при чтении ответа"},
      {HttpError(HttpErrorKind::Request, "x"), "Соединение прервалось при передаче запроса"},
      {HttpError(HttpErrorKind::Upgrade, "x"), "Соединение прервалось при передаче запроса"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_http_failure(c.error), c.text) << c.error.text();
}

}  // namespace
}  // namespace tervox::retry
