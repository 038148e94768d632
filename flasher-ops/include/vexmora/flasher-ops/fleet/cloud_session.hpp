#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "vexmora/flasher-ops/fleet/cloud.hpp"

// The session store and the cloud commands over it. The store is any object with a lockable
// `mutex` and an optional `session` of {token, email}: the application's CloudState. The session
// lives in memory only; the lock is held only to copy or replace it, never across a request.
namespace vexmora {

inline constexpr std::string_view kCloudLockPoisoned = "cloud session lock poisoned";

namespace cloud_detail {

template <typename State>
using SessionOf =
    typename std::remove_cvref_t<decltype(std::declval<State&>().session)>::value_type;

// A lock that cannot be taken leaves the store unusable; no session is read or written then.
template <typename State, typename F>
auto under_session_lock(State& state, F body) -> Result<decltype(body())> {
  std::unique_lock lock(state.mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return fail(std::string(kCloudLockPoisoned));
  }
  if constexpr (std::is_void_v<decltype(body())>) {
    body();
    return {};
  } else {
    return body();
  }
}

}  // namespace cloud_detail

template <typename State>
[[nodiscard]] Status set_cloud_session(State& state,
                                       std::optional<cloud_detail::SessionOf<State>> session) {
  return cloud_detail::under_session_lock(state, [&] { state.session = std::move(session); });
}

// The stored token, or empty text when signed out.
template <typename State>
[[nodiscard]] Result<std::string> cloud_session_token(State& state) {
  return cloud_detail::under_session_lock(
      state, [&] { return state.session ? state.session->token : std::string(); });
}

// The signed-in e-mail address, or none.
template <typename State>
[[nodiscard]] Result<std::optional<std::string>> cloud_session_field(State& state) {
  return cloud_detail::under_session_lock(state, [&] {
    return state.session ? std::optional<std::string>(state.session->email) : std::nullopt;
  });
}

// The signed-out text clears whatever is stored now; any other result passes unchanged.
template <typename State, typename T>
[[nodiscard]] Result<T> forget_session_if_signed_out(State& state, Result<T> result) {
  if (result || result.error() != kCloudSignedOut) return result;
  if (auto cleared = set_cloud_session(state, std::nullopt); !cleared) return fail(cleared.error());
  return result;
}

// ---- Commands

template <typename State>
[[nodiscard]] Result<std::optional<std::string>> cloud_account(State& state) {
  return cloud_session_field(state);
}

// Only forgets the token; the service is not told.
template <typename State>
[[nodiscard]] Status cloud_sign_out(State& state) {
  return set_cloud_session(state, std::nullopt);
}

[[nodiscard]] inline Result<records::SignIn> cloud_sign_in_start() {
  return start_cloud_sign_in();
}

// A finished poll replaces any stored session. A poll never clears one.
template <typename State>
[[nodiscard]] Result<records::SignInStatus> cloud_sign_in_poll(State& state,
                                                               std::string_view token) {
  auto polled = poll_cloud_sign_in(token);
  if (!polled) return fail(polled.error());
  if (!*polled) return records::SignInStatus{records::SignInPending{}};
  auto& done = **polled;
  cloud_detail::SessionOf<State> session;
  session.token = std::move(done.session_token);
  session.email = done.email;
  if (auto stored = set_cloud_session(state, std::move(session)); !stored)
    return fail(stored.error());
  return records::SignInStatus{records::SignedIn{.email = std::move(done.email)}};
}

namespace cloud_detail {

// The token is copied once, so a sign-out or sign-in meanwhile does not change the request.
template <typename State, typename Call>
auto for_user(State& state, Call call) -> decltype(call(std::string_view())) {
  auto token = cloud_session_token(state);
  if (!token) return std::unexpected(token.error());
  return forget_session_if_signed_out(state, call(std::string_view(*token)));
}

}  // namespace cloud_detail

template <typename State>
[[nodiscard]] Result<std::vector<records::CloudCard>> cloud_list_cards(State& state) {
  return cloud_detail::for_user(state,
                                [](std::string_view token) { return list_cloud_cards(token); });
}

template <typename State>
[[nodiscard]] Result<records::CloudKeyset> cloud_create_keyset(State& state,
                                                               std::string_view label) {
  return cloud_detail::for_user(
      state, [&](std::string_view token) { return create_cloud_keyset(token, label); });
}

template <typename State>
[[nodiscard]] Result<CloudEnrollment> cloud_provision_device(State& state,
                                                             std::string_view device_name) {
  return cloud_detail::for_user(
      state, [&](std::string_view token) { return provision_cloud_device(token, device_name); });
}

template <typename State>
[[nodiscard]] Status cloud_mark_lost(State& state, std::string_view id) {
  return cloud_detail::for_user(
      state, [&](std::string_view token) { return mark_cloud_card_lost(token, id); });
}

}  // namespace vexmora
