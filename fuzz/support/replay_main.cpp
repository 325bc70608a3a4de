// The fuzz targets in a build without libFuzzer: runs the target on the files and
// directories given (a corpus, a saved finding), and on seeded random inputs.
//   fuzz_NAME [FILE|DIR]... [--random COUNT]
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

// Files run as the arguments are parsed, in the order given; random inputs run after all of them,
// wherever --random stands. Everything happens in one process, so state the target keeps carries
// over from input to input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so a target without this function still links; its address is then null, which main tests
// before the call.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

long replayFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        std::exit(2);
    }
    const QByteArray data = f.readAll();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
    return 1;
}

long replay(const QString& path) {
    // A path that does not exist is no directory either, so it ends in replayFile's exit with
    // status 2.
    if (!QFileInfo(path).isDir()) return replayFile(path);
    long n = 0;
    QDirIterator it(path, QDir::Files, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) files << it.next();
    // QDirIterator promises no order; sorting makes runs over the same files repeatable.
    files.sort();
    for (const QString& f : files) n += replayFile(f);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    long files = 0, random = 0;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--random") && i + 1 < argc) {
            random = std::atol(argv[++i]);
            continue;
        }
        files += replay(arg);
    }
    // The fixed seed gives the same inputs on each run, so a failure comes back with the same
    // COUNT.
    std::mt19937 rng(20261230);
    std::vector<uint8_t> input;
    for (long r = 0; r < random; ++r) {
        // Sizes run from 0 to 2047, so the empty input can occur too.
        input.resize(rng() % 2048);
        for (uint8_t& b : input) b = uint8_t(rng());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%ld inputs from files, %ld random inputs: no invariant broken\n", files, random);
    return 0;
}
