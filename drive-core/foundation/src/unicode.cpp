/*
 * Prepares and checks UTF-8 text: it isolates text direction, folds case, trims white space, finds
 * control characters and replaces ill-formed bytes. The scans mostly step with ICU's U8_NEXT,
 * which moves past an ill-formed sequence and gives it as a negative code point; each function
 * decides what that means for it. bidi_isolated_path hands the names of a path to bidi_isolated,
 * which works line by line, and fold_case hands runs of valid text to a case map kept per thread.
 */
#include "tervox/foundation/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tervox {
namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Lower-cases one run of valid UTF-8.
void append_folded_run(std::string_view run, std::string& out) {
  // Opened on a thread's first call and kept until the thread ends, so folding many runs does not
  // open a map for each.
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  }();
  if (run.empty()) return;
  // Earlier runs are already in out, so the sizes below count from here.
  std::size_t start = out.size();
  // Lower-casing grows UTF-8 text by at most a factor of three.
  out.resize(start + run.size() * 3 + 4);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data() + start, static_cast<int32_t>(out.size() - start), run.data(),
                                   static_cast<int32_t>(run.size()), &status);
  // On overflow n is the full length needed, so one retry at that size is enough. Having no room
  // for a terminator gives only a warning, which U_FAILURE does not count.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(start + static_cast<std::size_t>(n));
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map.get(), out.data() + start, n, run.data(), static_cast<int32_t>(run.size()), &status);
  }
  // If the mapping fails, its partial output is dropped and the run is kept as it came, so no text
  // is lost.
  if (U_FAILURE(status)) {
    out.resize(start);
    out.append(run);
    return;
  }
  out.resize(start + static_cast<std::size_t>(n));
}

constexpr std::string_view kFirstStrongIsolate = "\u2068";
constexpr std::string_view kPopDirectionalIsolate = "\u2069";

// The characters that end a paragraph for the bidirectional algorithm, and with it any isolate
// still open.
bool is_paragraph_separator(UChar32 c) {
  return c == 0x0A || c == 0x0D || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2029;
}

bool is_isolate_opener(UChar32 c) { return c >= 0x2066 && c <= 0x2068; }

// Direction controls and marks, and the blocks of right-to-left scripts
// (a superset of the characters of classes R and AL).
bool needs_isolation(UChar32 c) {
  return is_paragraph_separator(c) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// Appends one line of a value (no paragraph separator in it), isolated.
void append_isolated_line(std::string_view line, std::string& out) {
  const auto* s = reinterpret_cast<const uint8_t*>(line.data());
  const auto length = static_cast<int32_t>(line.size());
  // open counts openers still waiting for their U+2069; unmatched counts the U+2069s that had no
  // opener before them.
  std::size_t open = 0;
  std::size_t unmatched = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (is_isolate_opener(c)) {
      ++open;
    } else if (c == 0x2069 && open > 0) {
      --open;
    } else if (c == 0x2069) {
      ++unmatched;
    }
  }
  // Extra openers in front pair with the stray closers, and extra closers behind end what the line
  // left open. A line with one stray U+2069 gets two openers and one closer, so the stray one
  // closes the inner isolate and the outer still spans the whole line.
  for (std::size_t k = 0; k <= unmatched; ++k) out.append(kFirstStrongIsolate);
  out.append(line);
  for (std::size_t k = 0; k <= open; ++k) out.append(kPopDirectionalIsolate);
}

}  // namespace

std::string bidi_isolated(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  bool needed = false;
  // The first pass stops at the first character that needs isolation. Text without one, such as a
  // single line of ASCII, is returned unchanged and gains no invisible characters.
  for (int32_t i = 0; i < length && !needed;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    needed = c >= 0 && needs_isolation(c);
  }
  if (!needed) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size() + 16);
  int32_t line_start = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t before = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Separators are copied between the isolates, since an isolate cannot reach across one. In
    // "a\r\nb" the empty line between CR and LF still gets its own opener and closer.
    if (c < 0 || !is_paragraph_separator(c)) continue;
    append_isolated_line(utf8.substr(line_start, before - line_start), out);
    out.append(utf8.substr(before, i - before));
    line_start = i;
  }
  append_isolated_line(utf8.substr(line_start), out);
  return out;
}

// Isolates each name by itself and leaves the separators outside, so a right-to-left name cannot
// reorder its neighbours. Names that need no isolation stay as they are.
std::string bidi_isolated_path(std::string_view utf8) {
  // Both separators are ASCII, so they never occur inside the encoding of
  // another character, valid or not.
  constexpr std::string_view kSeparators = "/\\";
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t start = 0;;) {
    const std::size_t end = utf8.find_first_of(kSeparators, start);
    out.append(bidi_isolated(utf8.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) return out;
    out.push_back(utf8[end]);
    start = end + 1;
  }
}

// Stops at the first ill-formed sequence; empty text is valid.
bool is_valid_utf8(std::string_view text) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string fold_case(std::string_view utf8) {
  std::string out;
  // ASCII text, the common case of paths, lower-cases byte by byte to the
  // same result as the full mapping.
  if (std::ranges::all_of(utf8, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.resize(utf8.size());
    std::ranges::transform(utf8, out.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
  }
  out.reserve(utf8.size());
  // Fold each valid run as a whole (final sigma needs its context); copy
  // invalid bytes unchanged.
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t run_start = 0;
  int32_t i = 0;
  while (i < length) {
    int32_t before = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // before is where the ill-formed sequence starts and i where it ends. "A\xffB" folds "A",
      // copies 0xff, and folds "B" after the loop.
      append_folded_run(utf8.substr(run_start, before - run_start), out);
      out.append(utf8.substr(before, i - before));
      run_start = i;
    }
  }
  append_folded_run(utf8.substr(run_start), out);
  return out;
}

bool is_unicode_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool holds_control_character(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Ill-formed sequences are negative and do not count as controls, hence the lower bound of 0.
    if ((c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

// The result is a view into the argument, so it must not outlive the caller's bytes. An ill-formed
// byte counts as text and stops the trimming at either end.
std::string_view trim_white_space(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  // For text that is all white space begin has already reached length, so this loop does not run
  // and the view is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return utf8.substr(begin, end - begin);
}

// Valid text is copied as it is. Otherwise a detour through UTF-16 puts U+FFFD in place of what is
// ill-formed.
std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  std::u16string utf16(bytes.size() + 1, u'\0');
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  // Each byte gives at most one UTF-16 unit, so the buffers always fit; a
  // failure would be a broken invariant of the converter.
  if (U_FAILURE(status)) std::abort();
  utf16.resize(static_cast<std::size_t>(utf16_length));
  // A UTF-16 unit takes at most three bytes of UTF-8, and a surrogate pair takes four for its two
  // units. "a\xff" becomes two units, gets six bytes here and is cut to the four used.
  std::string utf8(utf16.size() * 3, '\0');
  int32_t utf8_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_length, utf16.data(),
              static_cast<int32_t>(utf16.size()), &status);
  if (U_FAILURE(status)) std::abort();
  utf8.resize(static_cast<std::size_t>(utf8_length));
  return utf8;
}

}  // namespace tervox
