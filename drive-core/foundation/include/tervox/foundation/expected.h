#pragma once
// Error propagation for functions that return std::expected.
//
//   auto conn = TERVOX_TRY(open_store(path));      // value, or return the error
//   TERVOX_TRY(migrate(conn));                      // works for expected<void, E> too
//   auto x = TERVOX_TRY_MAP(read(f), to_store_error); // convert the error first
//
// The enclosing function's error type must be constructible from the error
// returned by the expression (or by the mapping function).

#include <expected>
#include <utility>

#define TERVOX_TRY(expr)                                                   \
  ({                                                                       \
    auto&& tervox_try_result_ = (expr);                                    \
    if (!tervox_try_result_) [[unlikely]]                                  \
      return std::unexpected(std::move(tervox_try_result_).error());       \
    std::move(tervox_try_result_).value();                                 \
  })

#define TERVOX_TRY_MAP(expr, map_error)                                    \
  ({                                                                       \
    auto&& tervox_try_result_ = (expr);                                    \
    if (!tervox_try_result_) [[unlikely]]                                  \
      return std::unexpected(map_error(std::move(tervox_try_result_).error())); \
    std::move(tervox_try_result_).value();                                 \
  })
