/*
 * Holds a community login as two described records: CommunityState nests an optional CommunityUser
 * beside the token and two flags, and code that changes one of these must update the others
 * itself.
 */
#pragma once
// The signed-in community user and the community client's session state.

#include <optional>
#include <string>

#include <boost/describe.hpp>

#include <nlohmann/json.hpp>

#include "records/json/forms.hpp"

namespace zz::records {

struct CommunityUser {
  json::JsonValue id;  // as the service gives it; null is a value
  std::string email;
  std::string username;
  std::string fname;
  std::optional<std::string> role;
  std::optional<std::string> plan;
  // Has three states: absent is not the same as false.
  std::optional<bool> is_premium;
  std::optional<std::string> expires_at;
  bool operator==(const CommunityUser&) const = default;
};
BOOST_DESCRIBE_STRUCT(CommunityUser, (),
                      (id, email, username, fname, role, plan, is_premium, expires_at))

template <>
struct json_options<CommunityUser> {
  // first_name is a second accepted key for fname, the member name used in C++.
  static constexpr JsonField fields[] = {{.name = "fname", .aliases = {"first_name"}}};
};

struct CommunityState {
  bool is_logged_in = false;
  std::optional<CommunityUser> user;
  std::optional<std::string> token;
  bool is_sync_active = false;
  bool operator==(const CommunityState&) const = default;
};
BOOST_DESCRIBE_STRUCT(CommunityState, (), (is_logged_in, user, token, is_sync_active))

}  // namespace zz::records
