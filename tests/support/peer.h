// The controller at the other end of the link in the library's tests: the simulator's own
// core (its register areas and its answer to a request), with a scripted list of ways in
// which the next replies go wrong.
#ifndef KAVREL_TESTS_PEER_H
#define KAVREL_TESTS_PEER_H

#include "sim_core.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QVector>

namespace testhost {

// How one reply goes wrong.
enum class Fault {
    none,
    badChecksum,        // low checksum byte off by one
    checksumHighFirst,  // the two checksum bytes swapped (made to differ)
    shortReply,         // 63 bytes
    longReply,          // 65 bytes
    silent,             // nothing comes back
};

class Peer {
public:
    // Stations 0 to 9; block frames, which name no station, go to station 0. (The simulator
    // marks each station's number in word 2 of area 2.)
    Peer() : plant(stationNumbers()) { plant.blockStation = 0; }

    kavsim::Plant plant;
    QList<Fault> faults;  // one is taken per answer, in order; good replies after them

    // The controller's answer to a request frame, spoilt by the next scripted fault. A
    // request the controller refuses gets no reply.
    QByteArray answer(const QByteArray& frame) {
        const kavsim::Answer a = kavsim::answerRequest(plant, frame);
        const Fault fault = faults.isEmpty() ? Fault::none : faults.takeFirst();
        if (a.reply.isEmpty()) return QByteArray();
        return spoil(a.reply, fault);
    }

    kavsim::Station& station(int number) { return plant.stations[number]; }

    // Word values as the wire carries them: two bytes a word, low byte first.
    QByteArray words(int stationNumber, int area, int first, int n) {
        const kavsim::Station& s = station(stationNumber);
        return QByteArray(reinterpret_cast<const char*>(s.areas[area]) + 2 * first, 2 * n);
    }
    void setWords(int stationNumber, int area, int first, const QByteArray& values) {
        kavsim::Station& s = station(stationNumber);
        for (int i = 0; i + 1 < values.size(); i += 2) {
            s.areas[area][2 * first + i] = quint8(values[i]);
            s.areas[area][2 * first + i + 1] = quint8(values[i + 1]);
        }
    }
    // The bytes of an area: 100 of a bit area, 200 of a word area.
    QByteArray areaBytes(int stationNumber, int area) {
        const kavsim::Station& s = station(stationNumber);
        return QByteArray(reinterpret_cast<const char*>(s.areas[area]), s.areaBytes(area));
    }

    // A sealed 64-byte reply spoilt as `fault` says.
    static QByteArray spoil(QByteArray r, Fault fault) {
        switch (fault) {
        case Fault::none: break;
        case Fault::badChecksum: r[62] = char(r[62] + 1); break;
        case Fault::checksumHighFirst:
            // The first four bytes are not examined: change them until the swap shows.
            while (r[62] == r[63]) {
                r[0] = char(r[0] + 1);
                r = kavsim::sealReply(r.left(4), r.mid(4, 58));
            }
            {
                const char low = r.at(62);
                r[62] = r.at(63);
                r[63] = low;
            }
            break;
        case Fault::shortReply: r.chop(1); break;
        case Fault::longReply: r.append('\0'); break;
        case Fault::silent: r.clear(); break;
        }
        return r;
    }

private:
    static QVector<int> stationNumbers() {
        QVector<int> numbers;
        for (int n = 0; n < 10; ++n) numbers.append(n);
        return numbers;
    }
};

}  // namespace testhost

#endif
