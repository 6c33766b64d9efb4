// Generic parsing machinery: command records declared once. A command record
// type R specialises CommandTraits<R> with its name, its help texts and either
// its arguments, each declared once and bound to the member that receives its
// value (the long name, value name, default text, value list and help all in
// that one ArgSpec), or the group record whose subcommands it holds. From that
// one declaration follow the parser's table (command_spec, and so the help),
// the record's declared defaults (set_declared_defaults) and the filling of a
// record from the parser's matches (read_command), as RecordTraits
// (core/json/json_record.h) gives a JSON record its reader and writers.
//
// A group record holds the records of its subcommands in a std::variant
// member `value`, in help order; a record whose traits name a `group` member
// has that group's subcommands.
//
// Binding rules: the member type decides how a value is read and kept. A
// list (std::vector) takes every value; std::optional keeps none when the
// argument is absent; unsigned integers read with their type's range, double
// as F64, an enumeration as a Choice among its EnumTraits texts (or the value
// list the declaration gives), bool as a flag or, for an option, a `true`/
// `false` value; text members keep the declaration's kind (Path, Text, Raw).
// Any other member that is not a flag must have a default text or be
// required, which the build checks.
// Thread-safety: stateless templates over constant tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/args/arg_parser.h"
#include "cli/args/arg_spec.h"
#include "cli/args/arg_values.h"
#include "core/json/json_record.h"

namespace kf::cli {

// static constexpr std::string_view name, about; optionally long_about and
// version; and either `static constexpr auto args = std::tuple{...}` of
// bound arguments, `static constexpr auto group = &R::member` naming a group
// record, or neither (a group record itself, or a command without arguments).
template <class R>
struct CommandTraits;

// One argument bound to the member of R that receives its value.
template <class R, class M>
struct BoundArg {
  M R::*member;
  ArgSpec spec;
};

namespace detail {

template <class T>
struct ArgShape {
  using value_type = T;
  static constexpr bool list = false;
  static constexpr bool maybe = false;
};
template <class T>
struct ArgShape<std::optional<T>> {
  using value_type = T;
  static constexpr bool list = false;
  static constexpr bool maybe = true;
};
template <class T>
struct ArgShape<std::vector<T>> {
  using value_type = T;
  static constexpr bool list = true;
  static constexpr bool maybe = false;
};

template <class V>
constexpr ValueKind value_kind(ArgForm form, ValueKind declared) {
  if constexpr (std::is_same_v<V, bool>) {
    return form == ArgForm::Flag ? ValueKind::None : ValueKind::Bool;
  } else if constexpr (std::is_same_v<V, double>) {
    return ValueKind::F64;
  } else if constexpr (std::is_same_v<V, std::uint8_t>) {
    return ValueKind::U8;
  } else if constexpr (std::is_same_v<V, std::uint16_t>) {
    return ValueKind::U16;
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    return ValueKind::U32;
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    return ValueKind::U64;
  } else if constexpr (std::is_enum_v<V>) {
    return ValueKind::Choice;
  } else {
    static_assert(std::is_same_v<V, std::string>, "no command-line reading for this member type");
    return declared;
  }
}

template <class R, class M>
constexpr BoundArg<R, M> bind_arg(M R::*member, ArgForm form, ArgSpec spec) {
  using Shape = ArgShape<M>;
  using V = typename Shape::value_type;
  spec.form = form;
  spec.kind = value_kind<V>(form, spec.kind);
  spec.multiple = Shape::list;
  if constexpr (json::is_enum_decl<V>::value) {
    if (spec.choices.empty()) spec.choices = json::EnumTraits<V>::texts;
  }
  if (spec.kind == ValueKind::Choice && spec.choices.empty()) {
    throw "an enumeration without EnumTraits needs its value list";
  }
  // Evaluated at compile time: a member that would be left without a value.
  if (!Shape::list && !Shape::maybe && form != ArgForm::Flag && !spec.default_text &&
      !spec.required) {
    throw "an argument of a plain member needs a default text or must be required";
  }
  return {member, spec};
}

// The value `v` reads as for a member element of type V.
template <class V>
V arg_value_as(ArgValue& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return std::move(v.text);
  } else if constexpr (std::is_same_v<V, bool>) {
    return v.flag;
  } else if constexpr (std::is_same_v<V, double>) {
    return v.number;
  } else if constexpr (std::is_enum_v<V>) {
    return static_cast<V>(v.choice);
  } else {
    return static_cast<V>(v.integer);
  }
}

// Sets `out` from the values of its argument; leaves it when there are none.
template <class M>
void assign_arg(M& out, std::vector<ArgValue> values) {
  using Shape = ArgShape<M>;
  using V = typename Shape::value_type;
  if (values.empty()) return;
  if constexpr (Shape::list) {
    out.clear();
    for (ArgValue& v : values) out.push_back(arg_value_as<V>(v));
  } else {
    out = arg_value_as<V>(values.front());
  }
}

template <class R>
constexpr bool has_args = requires {
  CommandTraits<R>::args;
};
template <class R>
constexpr bool is_wrapper = requires {
  CommandTraits<R>::group;
};
template <class R>
constexpr bool is_group = requires(R& r) {
  std::variant_size<decltype(r.value)>::value;
};

// The group record whose variant holds R's subcommands.
template <class R>
auto& group_of(R& r) {
  if constexpr (is_wrapper<R>) {
    return r.*(CommandTraits<R>::group);
  } else {
    return r;
  }
}
template <class R>
using group_t = std::remove_reference_t<decltype(group_of(std::declval<R&>()))>;

template <class R>
constexpr bool has_subcommands = is_wrapper<R> || is_group<R>;

}  // namespace detail

// Declarations of a positional argument, an option taking a value and a flag
// bound to `member`; `spec` gives the rest (long name, value name, default
// text, value list, help) and its form, kind and multiplicity follow from the
// member.
template <class R, class M>
constexpr BoundArg<R, M> positional(M R::*member, ArgSpec spec) {
  return detail::bind_arg(member, ArgForm::Positional, spec);
}
template <class R, class M>
constexpr BoundArg<R, M> option(M R::*member, ArgSpec spec) {
  return detail::bind_arg(member, ArgForm::Option, spec);
}
template <class R>
constexpr BoundArg<R, bool> flag(bool R::*member, ArgSpec spec) {
  return detail::bind_arg(member, ArgForm::Flag, spec);
}

template <class R>
constexpr CommandSpec command_spec();

namespace detail {

template <class R>
struct ArgTable {
  static constexpr auto specs =
      std::apply([](const auto&... f) { return std::array<ArgSpec, sizeof...(f)>{f.spec...}; },
                 CommandTraits<R>::args);
};

template <class V>
struct SubcommandTable;
template <class... S>
struct SubcommandTable<std::variant<S...>> {
  static constexpr std::array<CommandSpec, sizeof...(S)> specs = {command_spec<S>()...};
};

}  // namespace detail

// The parser's table of R: its name and help texts, its arguments in
// declaration order and its subcommands in variant order.
template <class R>
constexpr CommandSpec command_spec() {
  using T = CommandTraits<R>;
  CommandSpec c{.name = T::name, .about = T::about};
  if constexpr (requires { T::long_about; }) c.long_about = T::long_about;
  if constexpr (requires { T::version; }) c.version = T::version;
  if constexpr (detail::has_args<R>) c.args = detail::ArgTable<R>::specs;
  if constexpr (detail::has_subcommands<R>) {
    c.subcommands = detail::SubcommandTable<decltype(detail::group_t<R>::value)>::specs;
  }
  return c;
}

// Sets every bound member of `r` to its declared default: the default text
// read as the parser reads it, else the member's empty value (a flag false).
template <class R>
void set_declared_defaults(R& r) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              auto& member = r.*(f.member);
              member = {};
              if (!f.spec.default_text) return;
              auto values = read_arg_values(f.spec, *f.spec.default_text);
              if (values) detail::assign_arg(member, std::move(*values));
            }(),
            ...);
      },
      CommandTraits<R>::args);
}

namespace detail {

template <class R>
std::expected<void, UsageError> fill_command(ArgMatches& m, R& r,
                                             std::vector<std::string_view>& path);

// Emplaces the subcommand that `m` names into the group's variant and fills
// it from the subcommand's matches.
template <class G, std::size_t... I>
std::expected<void, UsageError> fill_group(ArgMatches& m, G& g, std::vector<std::string_view>& path,
                                           std::index_sequence<I...>) {
  using V = decltype(g.value);
  if (!m.subcommand_name()) {
    return std::unexpected(
        UsageError{path, "a subcommand is required but one was not provided", std::nullopt, true});
  }
  const std::string name = *m.subcommand_name();
  ArgMatches sub = m.take_subcommand();
  bool found = false;
  std::expected<void, UsageError> filled;
  auto fill_if_named = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    using S = std::variant_alternative_t<J, V>;
    if (found || CommandTraits<S>::name != name) return;
    found = true;
    path.push_back(CommandTraits<S>::name);
    filled = fill_command(sub, g.value.template emplace<J>(), path);
  };
  (fill_if_named(std::integral_constant<std::size_t, I>{}), ...);
  if (!found) {
    return std::unexpected(
        UsageError{path, "the subcommand '" + name + "' wasn't recognized", std::nullopt, true});
  }
  return filled;
}

template <class R>
std::expected<void, UsageError> fill_command(ArgMatches& m, R& r,
                                             std::vector<std::string_view>& path) {
  if constexpr (has_subcommands<R>) {
    auto& group = group_of(r);
    return fill_group(m, group, path,
                      std::make_index_sequence<std::variant_size_v<decltype(group.value)>>{});
  } else if constexpr (has_args<R>) {
    std::apply(
        [&](const auto&... f) {
          std::size_t index = 0;
          ((assign_arg(r.*(f.member), m.take_all(index)), ++index), ...);
        },
        CommandTraits<R>::args);
    return {};
  } else {
    return {};
  }
}

}  // namespace detail

// The record of the command path that `matches` (the parser's answer for the
// command_spec of R) holds. Fails with "a subcommand is required but one was
// not provided" or "the subcommand '{}' wasn't recognized" for matches that
// the parser never hands over.
template <class R>
std::expected<R, UsageError> read_command(ArgMatches& matches) {
  R record;
  std::vector<std::string_view> path;
  if (auto st = detail::fill_command(matches, record, path); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return record;
}

}  // namespace kf::cli
