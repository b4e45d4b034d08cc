// Cost of the printer classification rules per call, over a few thousand
// realistic printer texts (receipt and office names, models, SNMP and web
// descriptions). Patterns are compiled once; the first-use compile is paid
// before timing starts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/printer/classify.h"

namespace {

// Holds one shared set of texts for the benchmarks that take printer text. The static is filled by
// the lambda on the first call and only read afterwards, so references to it stay valid. Callers
// fetch it before their timed loop, which keeps the building cost out of the figures.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    const char* makers[] = {"EPSON",          "Epson",   "HP",       "Brother", "Canon",
                            "Star Micronics", "Bixolon", "Xprinter", "3nStar",  "Citizen",
                            "Kyocera",        "Ricoh",   "Zebra",    "Sewoo",   "Hasar",
                            "Lexmark",        "Samsung", "Gprinter", ""};
    const char* models[] = {"TM-T20III",
                            "TM-T88VI Receipt",
                            "TM-U220",
                            "ET-2750 Series",
                            "LaserJet Pro M404dn",
                            "HL-L2350DW series",
                            "TSP143IIIU",
                            "SRP-350III",
                            "XP-58IIH",
                            "RPT006",
                            "CT-S310II",
                            "ECOSYS M2040dn",
                            "Aficio SP 3510SF",
                            "ZD420",
                            "SLK-TS400",
                            "PT-210",
                            "MFP M428fdw",
                            "imageRUNNER 2625",
                            "WorkForce WF-2830",
                            "POS-80",
                            "Thermal Printer 58mm",
                            "(copy) 80mm"};
    const char* extras[] = {"",
                            " (192.168.1.58)",
                            " 00:1B:2C:3D:4E:5F",
                            " Network Printer",
                            " Rudovovov Térmica",
                            " print server TL-PS110U",
                            " PostScript",
                            " HP HTTP Server; HP Color LaserJet",
                            " comandera cocina",
                            " rev 1.02"};
    std::vector<std::string> out;
    for (const char* mk : makers) {
      for (const char* md : models) {
        for (const char* ex : extras) out.push_back(std::string(mk) + (*mk ? " " : "") + md + ex);
      }
    }
    return out;  // 19 * 22 * 10 = 4180 texts
  }();
  return texts;
}

// The rule is a template argument, so each rule gets its own instantiation and the loop calls it
// directly, not through a pointer held at run time.
template <bool (*F)(std::string_view)>
void BM_Text(benchmark::State& state) {
  const auto& texts = corpus();
  F(texts[0]);  // compile the tables outside the timed loop
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += F(texts[i]);
    // The library picks the iteration count, which may exceed the corpus size, so the index wraps.
    // A compare and reset avoids a division inside the timed loop.
    if (++i == texts.size()) i = 0;
  }
  // Using the total after the loop keeps the compiler from dropping the calls as having no effect.
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

void BM_InferPaperWidth(benchmark::State& state) {
  const auto& texts = corpus();
  printer::InferPaperWidth(texts[0], "");
  size_t i = 0;
  int sum = 0;
  for (auto _ : state) {
    // The second text is taken from the mirrored position: index 0 pairs with 4179, and 4179 with
    // 0. As the corpus size is even, no entry is ever paired with itself.
    sum += printer::InferPaperWidth(texts[i], texts[texts.size() - 1 - i]);
    if (++i == texts.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_IsOfficeEnterprise(benchmark::State& state) {
  // The inputs vary in form: one has a leading dot, and one lies outside the 1.3.6.1.4.1
  // enterprise branch.
  const char* oids[] = {"1.3.6.1.4.1.11.2.3.9.1", ".1.3.6.1.4.1.2435.2.3.9.1", "1.3.6.1.4.1.1248.1.1",
                        "1.3.6.1.2.1.1", "1.3.6.1.4.1.18334.1.1.1"};
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += printer::IsOfficeEnterprise(oids[i]);
    if (++i == std::size(oids)) i = 0;
  }
  benchmark::DoNotOptimize(hits);
}

// Baseline: what one call would cost if it compiled even a single pattern of
// the 26 it consults.
void BM_CompileOnePatternPerCall(benchmark::State& state) {
  const auto& texts = corpus();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // Declared inside the loop so that construction and destruction are timed on each iteration,
    // together with one search. On "EPSON TM-T20III" the first alternative already matches, at
    // "TM-T20".
    core::Regex re(R"((?i)\btm-?[a-z]{1,2}\d{2,3}|\btm-?[tumplhj]\d|\bepson\s+tm\b)");
    hits += re.Find(texts[i]);
    if (++i == texts.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CompileOnePatternPerCall);
// Name() replaces the template-style name in the report with the plain rule name.
BENCHMARK(BM_Text<printer::IsOffice>)->Name("IsOffice");
BENCHMARK(BM_Text<printer::IsReceipt>)->Name("IsReceipt");
BENCHMARK(BM_Text<printer::IsOfficeWebPath>)->Name("IsOfficeWebPath");
BENCHMARK(BM_InferPaperWidth);
BENCHMARK(BM_IsOfficeEnterprise);

}  // namespace

BENCHMARK_MAIN();
