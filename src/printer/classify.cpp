#include "src/printer/classify.h"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "src/core/json.h"
#include "src/core/text.h"

namespace printer {

namespace {

// Every pattern ignores letter case, accented letters included.
std::unique_ptr<core::Regex> ci(std::string_view pattern) {
  return std::make_unique<core::Regex>("(?i)" + std::string(pattern));
}

struct Table {
  std::vector<std::unique_ptr<core::Regex>> owned;
  std::vector<const core::Regex*> list;

  explicit Table(std::initializer_list<std::string_view> patterns) {
    for (auto p : patterns) {
      owned.push_back(ci(p));
      list.push_back(owned.back().get());
    }
  }
  std::span<const core::Regex* const> span() const { return list; }
  const core::Regex& operator[](size_t i) const { return *owned[i]; }
};

// Pattern 0 (Epson TM) has a special role in IsOffice and IsReceipt.
const Table& receiptTable() {
  static const Table t{
      R"(\btm-?[a-z]{1,2}\d{2,3}|\btm-?[tumplhj]\d|\bepson\s+tm\b)",
      R"(3n\s?star|\brp[tli]-?\d{3})",
      R"(\bhasar\b)",
      R"(xprinter|\bxp-?(58|80|v320|q\d{3}|n160|t80|d200|c230|e200|p300|76))",
      R"(gadnic|gainscha|gprinter|\bgp-?[lu]?\d{4})",
      R"(bixolon|\bsrp-?\d{3}|\bspp-?r\d)",
      R"(star\s?micronics|\btsp\s?\d{3}|\bsp\s?7\d\d|\bmc-?print)",
      R"(citizen|\bct-?s\d{3}|sewoo|rongta|\brp\d{3}\b|zjiang|\bzj-?\d{4}|\bhprt\b|munbyn|sunmi|innerprinter)",
      R"(\bpt-?2[01]0\b|\bmtp-|\brpp-?\d|\bmpt-|goojprt|\bnt-?\d{3}|daruma|bematech|elgin|sam4s|ellix|posiflex|partner\s?tech)",
      R"(receipt|thermal\s?printer|rudovovov\s?t[eé]rmica|comandera|\bpos-?\d{2}\b|\bpos\s?printer\b|esc\s?/\s?pos|\bepos-print\b)",
  };
  return t;
}

const Table& officeTable() {
  static const Table t{
      R"(laser\s?jet|office\s?jet|desk\s?jet|design\s?jet|page\s?wide|photosmart|smart\s?tank|\benvy\b)",
      R"(\bbrother\b|\b(hl|mfc|dcp)-?[a-z]{0,2}\d{3,})",
      R"(\bcanon\b|\bpixma\b|image\s?runner|image\s?class|i-sensys|\bmaxify\b|\bselphy\b)",
      R"(\bricoh\b|\baficio\b|\bsavin\b|\blanier\b|\bgestetner\b)",
      R"(kyocera|ecosys|taskalfa)",
      R"(xerox|work\s?centre|versalink|altalink|phaser|docuprint|docucentre)",
      R"(\bepson\b.*\b(l|et|wf|xp|ep|ew|px|sc|ds)-?\d{3,5}|\bepson\b.*\b(stylus|workforce|ecotank|expression|surecolor)\b)",
      R"(\b(workforce|ecotank|expression\s+(home|premium|photo))\b)",
      R"(lexmark|bizhub|konica|minolta|pantum|e-studio|\bsharp\b|\bdell\b|\bsindoh\b|\boki\s?data\b|\bmc\d{3}\b)",
      R"(\bsamsung\b.*\b(ml|scx|clx|clp|sl|m|c)-?\d{3,})",
      R"(jet\s?direct|hp\s+http\s+server|hp-chai|virata-emweb|\bhp\s+ethernet\b|\bhp\s+(color\s+)?(laser|office|desk|page|smart|neverstop|tango))",
      R"(web\s?image\s?monitor|sync\s?thru|command\s?center|centre\s?ware|page\s?scope|remote\s?ui|top\s?access|km-mfp|\bdebut/\d)",
      R"(xerox_microserver|\bapeos\b|fujifilm|fuji\s?xerox|\butax\b|triumph-adler|\bineo\b|muratec|\bkx-m[bc]\d|\btoshiba\s+(tec|e-studio))",
      R"(\bmfp\b|multi-?function|laser\s?printer|ink\s?jet|\bpcl\s?(\d|xl)?\b|post\s?script|\bpjl\b)",
      R"(\bzebra\b|\bzpl\b|\btsc\b|godex|datamax|intermec|\bsato\b)",
      R"(print\s?server.*(tp-?link|d-?link|edimax|silex|trendnet|netgear|zonet)|(tp-?link|d-?link|edimax|silex|trendnet|netgear|zonet).*print\s?server|\btl-ps\d|\bdpr-\d{4})",
  };
  return t;
}

const core::Regex& officeWebPath() {
  static const auto re =
      ci(R"(^/?(hp/device/|web/guest/|wcd/|sws/|general/status\.html|startwlm/|rps/|cgi-bin/dynamic/))");
  return *re;
}

constexpr std::array<int, 13> kOfficeEnterprises = {11,   236,  253,  297,  367,  641,  674,
                                                    1347, 1602, 2001, 2385, 2435, 18334};

const Table& width76() {
  static const Table t{R"(tm-?u\d{3}|\bu220\b|impact|dot\s?matrix|matriz)"};
  return t;
}
const Table& width58() {
  static const Table t{R"((^|\D)58(\D|$))",
                       R"(pt-?2[01]0|mtp-?(2|ii)\b|tm-?m10|tm-?p[26]0|rpp-?0?2|zj-?58|goojprt|\bmpt-?ii)"};
  return t;
}
const Table& width80() {
  static const Table t{
      R"((^|\D)80(\D|$))",
      R"(tm-?t\d{2}|tm-?m[35]0|tm-?h\d{4}|tm-?p80|rpt-?0?0\d|xp-?(v320|q\d{3}|n160|t80|d200|c230|e200)|tsp\s?\d{3}|srp-?(3|35)\d{2})"};
  return t;
}
// A parenthesised part, a MAC-like run of hex pairs, a dotted quad.
const core::Regex& noise() {
  static const auto re = ci(R"(\([^)]*\)|\b[0-9A-F]{2}(?::[0-9A-F]{2})+\b|\b\d{1,3}(?:\.\d{1,3}){3}\b)");
  return *re;
}

bool blank(std::string_view text) { return core::TrimSpace(text).empty(); }

}  // namespace

bool anyMatch(std::span<const core::Regex* const> patterns, std::string_view text) {
  for (const core::Regex* re : patterns) {
    if (re->Find(text)) return true;
  }
  return false;
}

bool IsOffice(std::string_view text) {
  if (blank(text)) return false;
  if (receiptTable()[0].Find(text)) return false;
  return anyMatch(officeTable().span(), text);
}

bool IsReceipt(std::string_view text) {
  if (blank(text)) return false;
  if (receiptTable()[0].Find(text)) return true;
  if (anyMatch(officeTable().span(), text)) return false;
  return anyMatch(receiptTable().span(), text);
}

bool IsOfficeWebPath(std::string_view path) {
  std::string_view p = core::TrimSpace(path);
  return !p.empty() && officeWebPath().Find(p);
}

bool IsOfficeEnterprise(std::string_view oid) {
  std::string_view s = core::TrimSpace(oid);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  std::string_view parts[7];
  for (int i = 0; i < 7; ++i) {
    size_t dot = s.find('.');
    if (i < 6 && dot == std::string_view::npos) return false;
    parts[i] = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  static constexpr std::string_view kArc[6] = {"1", "3", "6", "1", "4", "1"};
  for (int i = 0; i < 6; ++i) {
    if (parts[i] != kArc[i]) return false;
  }
  std::string_view num = parts[6];
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size()) return false;
  for (int e : kOfficeEnterprises) {
    if (v == e) return true;
  }
  return false;
}

int InferPaperWidth(std::string_view model, std::string_view name) {
  for (std::string_view text : {model, name}) {
    std::string t(text);
    RE2::GlobalReplace(&t, noise().re(), " ");
    for (char& c : t) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (blank(t)) continue;
    if (anyMatch(width76().span(), t)) return 76;
    if (anyMatch(width58().span(), t)) return 58;
    if (anyMatch(width80().span(), t)) return 80;
  }
  return 80;
}

}  // namespace printer
