// One link of the workbench's window: its kavrel::Link with the exchange observer, its
// settings, its tags, its frame log, its capture and values log, and its last statistics.
// The window shows one link at a time and runs any number at once.
#ifndef KAVREL_WORKBENCH_LINK_SESSION_H
#define KAVREL_WORKBENCH_LINK_SESSION_H

#include "frame_log.h"
#include "kavrel_host.h"
#include "simulated_link.h"
#include "kavrel_value_log.h"

#include <QtCore/QObject>

#include <memory>

namespace kwb {

class TagTable;

class LinkSession : public QObject {
    Q_OBJECT
public:
    explicit LinkSession(const QString& name, QObject* parent = nullptr);
    ~LinkSession() override;

    QString name() const { return name_; }
    void setName(const QString& name) { name_ = name; }
    kavrel::Link& link() { return *link_; }
    FrameRecorder& recorder() { return recorder_; }
    TagTable* tags() const { return tags_; }
    FrameLog* frames() const { return frames_; }

    kavrel::LinkConfig config;  // the settings of its panel (no tags)
    std::shared_ptr<kavsim::Simulator> simulator;  // of a link to the simulator in this process
    bool running = false;
    kavrel::LinkState state = kavrel::LinkState::Stopped;
    QString stateReason;
    kavrel::LinkStatistics statistics;  // the latest the link sent
    kavrel::values::ValueLog valueLog;
    QString valueLogPath;

private:
    QString name_;
    kavrel::Link* link_;
    FrameRecorder recorder_;
    TagTable* tags_;
    FrameLog* frames_;
};

// The statistics of several links as one: counts added up, the reply times' mean weighted
// by the replies and the worst of them (the median and 99th percentile of the whole cannot be
// told from the parts: -1), the longest run.
kavrel::LinkStatistics sumStatistics(const QVector<kavrel::LinkStatistics>& all);
ReplyHistogram sumHistograms(const QVector<ReplyHistogram>& all);

}  // namespace kwb

#endif
