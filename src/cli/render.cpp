// What a command prints once the daemon has answered: JSON, the status summary, the networks
// and peers tables, and the plain forms of values. Each command's own lines are in its row of
// commands.cpp.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "cli/render.h"
#include "store/status.h"
#include "util/decimal.h"
#include "util/json.h"
#include "util/text.h"

namespace tavrin {

namespace {

// Shortest %g layout with exponents from 1e+06 and below 1e-04, as numbers
// print in plain value form.
std::string plainNumber(double d) {
  // Zero is settled before the digits are asked for, and a negative zero keeps its sign.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  ShortestDecimal sd = shortestDecimal(d);
  int exp10 = sd.exp10;
  // exp10 is the power of ten of the first digit. 1500000 has the digits "15" and exp10 6 and
  // gives "1.5e+06"; 0.00001 gives "1e-05"; 150000, with exp10 5, is left to formatJSONNumber.
  if (exp10 < -4 || exp10 >= 6) {
    std::string mant = (sd.negative ? "-" : "") + sd.digits.substr(0, 1);
    if (sd.digits.size() > 1) mant += "." + sd.digits.substr(1);
    char eb[16];
    snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
    return mant + eb;
  }
  return formatJSONNumber(d);
}

// A status record's member, named by its field.
template <auto field>
const Json* member(const Json& obj) {
  return replyMember(obj, keyOf(field));
}

// A status record's member in plain form.
template <auto field>
std::string cell(const Json& obj) {
  return plainValue(member<field>(obj));
}

// A status record's text member; empty when missing or not a text.
template <auto field>
std::string textOr(const Json& obj) {
  const Json* v = member<field>(obj);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Static, so that arrayOf can hand out a reference to it.
const Json& emptyArray() {
  static const Json empty = Json::array();
  return empty;
}

// A member that is missing or not an array reads as an empty one, so callers loop without checks.
// The result refers into obj and is no copy.
const Json& arrayOf(const Json& obj, std::string_view key) {
  const Json* v = replyMember(obj, key);
  return v && v->is_array() ? *v : emptyArray();
}

// Later steps override earlier ones: the text starts as the chosen exit, an offer to be an exit
// replaces it, and proxy mode replaces both. A proxy exit offer is then appended to whatever
// stands.
std::string internetText(const Json& net) {
  std::string text;
  std::string via = textOr<&NetStatus::ExitVia>(net);
  std::string state = cell<&NetStatus::ExitState>(net);
  const Json* lockdown = member<&NetStatus::Lockdown>(net);
  // Lockdown counts only while an exit is chosen; with no ExitVia the text is "direct" whatever
  // Lockdown says.
  bool locked = !via.empty() && lockdown && lockdown->is_boolean() && lockdown->get<bool>();
  if (locked && state != wordText(SubState::Active))
    // Nothing goes out while the exit cannot carry it: say so, and why.
    text = "blocked (lockdown): exit " + (state.empty() ? std::string(wordText(SubState::Unavailable)) : state);
  else if (via == kExitFollowNetwork) text = "follow network (" + state + (locked ? ", lockdown)" : ")");
  else if (!via.empty()) text = "via " + via + " (" + state + (locked ? ", lockdown)" : ")");
  else text = "direct";
  std::string offer = textOr<&NetStatus::ExitOfferState>(net);
  if (!offer.empty()) text = "offering: " + offer;
  if (textOr<&NetStatus::Mode>(net) == wordText(NetMode::Proxy)) {
    text = "proxy " + cell<&NetStatus::ProxyAddr>(net) + ", no adapter";
    std::string pvia = textOr<&NetStatus::ProxyVia>(net);
    if (!pvia.empty()) text += " via " + pvia + " (" + cell<&NetStatus::ProxyState>(net) + ")";
  }
  std::string poffer = textOr<&NetStatus::ProxyOfferState>(net);
  if (!poffer.empty()) text += "; proxy exit: " + poffer;
  return text;
}

int64_t wholeNumber(const Json* v) {
  if (!v || !v->is_number()) return 0;
  double d = v->get<double>();
  // Casting a double outside the int64_t range is undefined, so such values are clamped first. The
  // test is negated so that NaN, which fails both comparisons, is caught here too.
  if (!(d > -9.2e18 && d < 9.2e18)) return d > 0 ? INT64_MAX : INT64_MIN;
  return static_cast<int64_t>(d);
}

double floatNumber(const Json* v) { return v && v->is_number() ? v->get<double>() : 0; }

}  // namespace

void printNetworks(const Json& reply) {
  Table t;
  t.row({"NETWORK ID", "NAME", "STATUS", "IP", "INTERNET"});
  for (const Json& net : arrayOf(reply, "networks")) {
    t.row({cell<&NetStatus::ID>(net), cell<&NetStatus::Name>(net), cell<&NetStatus::Status>(net),
           cell<&NetStatus::IP>(net), internetText(net)});
  }
  printText(t.render());
}

void printPeers(const Json& reply, const std::string* filter) {
  Table t;
  t.row({"NETWORK", "NAME", "IP", "ONLINE", "TUNNEL", "LAST HANDSHAKE", "RX/TX"});
  for (const Json& net : arrayOf(reply, "networks")) {
    if (filter) {
      const Json* id = member<&NetStatus::ID>(net);
      if (!id || !id->is_string() || id->get<std::string>() != *filter) continue;
    }
    for (const Json& p : arrayOf(net, keyOf(&NetStatus::Peers))) {
      const Json* direct = member<&PeerSt::Direct>(p);
      bool up = direct && direct->is_boolean() && direct->get<bool>();
      // A missing or non-numeric Handshake reads as 0, which ago prints as "-"; missing counters
      // print as "0B".
      t.row({cell<&NetStatus::Name>(net), cell<&PeerSt::Name>(p), cell<&PeerSt::IP>(p), cell<&PeerSt::Online>(p),
             up ? "UP" : "-", ago(wholeNumber(member<&PeerSt::Handshake>(p))),
             bytesH(floatNumber(member<&PeerSt::Rx>(p))) + "/" + bytesH(floatNumber(member<&PeerSt::Tx>(p)))});
    }
  }
  printText(t.render());
}

// The pointer leads into obj and is valid only as long as obj is. A member that is present but
// null gives a non-null pointer, so callers still test the type.
const Json* replyMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// Written by length and not as a format, so a "%" in a device name prints unchanged.
void printText(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

void printStatus(const Json& reply) {
  size_t n = arrayOf(reply, "networks").size();
  printText("tavrin " + plainValue(replyMember(reply, "version")) + ": online, device " +
            plainValue(replyMember(reply, "device_id")) + ", " + std::to_string(n) + " network(s)\n");
  printNetworks(reply);
}

std::string plainValue(const Json* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Integers pass through double as well, so 1234567 prints as "1.234567e+06".
  if (v->is_number()) return plainNumber(v->get<double>());
  return encodeJSON(*v, JsonStyle{.numbersAsFloat = true});
}

void Table::row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

std::string Table::render() const {
  std::vector<size_t> width;
  auto length = [](const std::string& s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
      // Moves i past one code point, which is what ends the loop.
      decodeUtf8(s, i);
      ++n;
    }
    return n;
  };
  for (const auto& r : rows_)
    for (size_t c = 0; c + 1 < r.size(); ++c) {
      // Rows may differ in length. Each cell that has a right neighbour is measured here, so
      // width[c] exists for every cell padded below.
      if (width.size() <= c) width.resize(c + 1, 0);
      width[c] = std::max(width[c], length(r[c]) + 2);
    }
  std::string s;
  for (const auto& r : rows_) {
    for (size_t c = 0; c < r.size(); ++c) {
      s += r[c];
      // With "ID" above "abcd" the width is 4 + 2 = 6, so "ID" gets four blanks and "abcd" two.
      if (c + 1 < r.size()) s.append(width[c] - length(r[c]), ' ');
    }
    s += '\n';
  }
  return s;
}

std::string ago(int64_t seconds) {
  if (seconds == 0) return "-";
  // The argument is a point in time in Unix seconds, not a duration; d is the age.
  int64_t d = static_cast<int64_t>(time(nullptr)) - seconds;
  if (d < 60) return std::to_string(d) + "s ago";
  // Whole minutes, rounded down, with no larger unit: 119 seconds give "1m ago" and two hours
  // "120m ago".
  return std::to_string(d / 60) + "m ago";
}

std::string bytesH(double count) {
  static const char* units[] = {"B", "KB", "MB", "GB"};
  char buf[64];
  for (const char* unit : units) {
    if (count < 1024) {
      snprintf(buf, sizeof buf, "%.0f%s", count, unit);
      return buf;
    }
    // Each pass moves one unit up: 1536 becomes 1.5 and prints "2KB", 2560 becomes 2.5 and also
    // prints "2KB". What is still 1024 or more after GB leaves the loop as TB, with one decimal.
    count /= 1024;
  }
  snprintf(buf, sizeof buf, "%.1fTB", count);
  return buf;
}

void printJSON(const Json& value) {
  std::string out = encodeJSON(value, JsonStyle{.indent = true, .numbersAsFloat = true});
  out += '\n';
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
}

}  // namespace tavrin
