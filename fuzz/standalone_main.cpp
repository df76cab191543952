// Runs a fuzz target without libFuzzer, so that the targets build and run with
// the ordinary compiler in every test run: each file named on the command line
// (or found in a named folder) is one input, then -runs=N more inputs are made
// by mutating those inputs (or from nothing) with a fixed seed, so that a
// failure repeats. -max_total_time=S stops early. A target reports a fault by
// aborting, which fails the run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void run_one(const Bytes& b) {
    // A copy of exactly the input's size, so that a read past its end is
    // seen by the sanitizers of an instrumented build.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[b.size() ? b.size() : 1]);
    if (!b.empty()) std::memcpy(copy.get(), b.data(), b.size());
    (void)LLVMFuzzerTestOneInput(copy.get(), b.size());
}

Bytes mutate(Bytes b, std::mt19937_64& rng, std::size_t max_len) {
    const int steps = 1 + static_cast<int>(rng() % 8);
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 6) {
            case 0:  // flip a bit
                if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // set a byte to an edge value
                if (!b.empty()) {
                    static const std::uint8_t kEdges[] = {0, 1, 0x7f, 0x80, 0xff, '"', '\\', '\n', '{', '('};
                    b[rng() % b.size()] = kEdges[rng() % std::size(kEdges)];
                }
                break;
            case 2: {  // insert random bytes
                const std::size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
                const std::size_t n = 1 + rng() % 16;
                for (std::size_t i = 0; i < n; ++i)
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
                break;
            }
            case 3:  // erase a run
                if (!b.empty()) {
                    const std::size_t at = rng() % b.size();
                    const std::size_t n = 1 + rng() % std::min<std::size_t>(16, b.size() - at);
                    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
                }
                break;
            case 4:  // repeat a run
                if (!b.empty()) {
                    const std::size_t at = rng() % b.size();
                    const std::size_t n = 1 + rng() % std::min<std::size_t>(32, b.size() - at);
                    Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
                }
                break;
            default:  // cut the end
                if (!b.empty()) b.resize(rng() % b.size());
                break;
        }
    }
    if (b.size() > max_len) b.resize(max_len);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 10000;
    double max_seconds = 0;
    std::uint64_t seed = 1;
    std::size_t max_len = 4096;
    std::vector<Bytes> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("-runs=", 0) == 0) runs = std::atol(a.c_str() + 6);
        else if (a.rfind("-max_total_time=", 0) == 0) max_seconds = std::atof(a.c_str() + 16);
        else if (a.rfind("-seed=", 0) == 0) seed = std::strtoull(a.c_str() + 6, nullptr, 10);
        else if (a.rfind("-max_len=", 0) == 0) max_len = std::strtoull(a.c_str() + 9, nullptr, 10);
        else if (a.rfind("-", 0) == 0) continue;  // libFuzzer flags this runner has no use for
        else if (std::filesystem::is_directory(a)) {
            for (const auto& e : std::filesystem::directory_iterator(a))
                if (e.is_regular_file()) corpus.push_back(read_file(e.path()));
        } else {
            corpus.push_back(read_file(a));
        }
    }
    for (const auto& b : corpus) run_one(b);
    const std::size_t given = corpus.size();
    std::mt19937_64 rng(seed);
    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; done < runs; ++done) {
        if (max_seconds > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > max_seconds)
            break;
        Bytes input = mutate(corpus.empty() ? Bytes{} : corpus[rng() % corpus.size()], rng, max_len);
        run_one(input);
        // Inputs grow from earlier ones, so later runs reach past the first bytes.
        if (corpus.size() < 512) corpus.push_back(std::move(input));
        else if (rng() % 4 == 0) corpus[rng() % corpus.size()] = std::move(input);
    }
    std::printf("%zu inputs from the corpus, %ld made: no fault\n", given, done);
    return 0;
}
