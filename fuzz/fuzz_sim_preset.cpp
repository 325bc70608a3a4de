// Fuzz target: the simulator's preset file (kavrel-sim --preset FILE), the input being the
// whole file: lines of 'station area address value', '#' comments, blank lines, lines too
// long, NUL bytes, a last line without its newline. The simulator holds stations 1 and 2,
// as the tool does by default.
//
// Checks: a refused file comes back with a message that names it and leaves every register
// as it was; nothing holds memory beyond a bound of the file's size; an accepted file sets
// bits to 0 or 1 and leaves the bytes past a bit area's 800 bits alone, and the registers
// it set, written out as a dump, load back into a new simulator as the same registers.
#include "simulator.h"
#include "support/alloc_meter.h"
#include "support/fail.h"

#include <QtCore/QBuffer>

#include <cstdint>
#include <cstring>

namespace {

using fuzzhost::fail;

const QVector<int> stations{1, 2};
const QString name = QStringLiteral("preset.txt");

kavsim::Plant plantOf(kavsim::Simulator& sim) {
    return sim.withPlant([](const kavsim::Plant& p) { return p; });
}

bool sameRegisters(const kavsim::Plant& a, const kavsim::Plant& b) {
    for (int n : stations)
        if (std::memcmp(a.stations[n].areas, b.stations[n].areas, sizeof a.stations[n].areas) != 0) return false;
    return true;
}

bool load(kavsim::Simulator& sim, const QByteArray& text, QString* error) {
    QBuffer file;
    file.setData(text);
    if (!file.open(QIODevice::ReadOnly)) fail("the buffer does not open");
    return sim.loadPreset(file, name, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    kavsim::Simulator sim(stations);
    const kavsim::Plant before = plantOf(sim);
    QString error;
    fuzzhost::AllocMeter::reset();
    const bool accepted =
        fuzzhost::AllocMeter::measure("loadPreset", (long long)size, [&] { return load(sim, text, &error); });
    const kavsim::Plant after = plantOf(sim);
    if (!accepted) {
        if (!error.startsWith(name + QLatin1Char(':')) || error.size() <= name.size() + 1)
            fail("refused with the message '%s'", qPrintable(error.left(200)));
        if (!sameRegisters(before, after)) fail("a refused preset changed registers");
        return 0;
    }
    for (int n : stations) {
        const kavsim::Station& s = after.stations[n];
        for (int area : {0, 1})
            for (int i = kavsim::BitAreaBytes; i < int(sizeof s.areas[area]); ++i)
                if (s.areas[area][i] != 0) fail("byte %d of bit area %d of station %d set", i, area, n);
    }
    if (sameRegisters(before, after)) return 0;  // only blank lines, comments, zeros
    kavsim::Simulator again(stations);
    if (!load(again, sim.dump(), &error)) fail("the dump does not load back: %s", qPrintable(error));
    if (!sameRegisters(after, plantOf(again))) fail("the dump loads back as other registers");
    return 0;
}
