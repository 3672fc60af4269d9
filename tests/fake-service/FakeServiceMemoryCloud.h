#pragma once

// Submissions of the consented cloud memory: segment summaries, daily reviews and memory
// questions. They are the same eight keys as any submission, but carry up to twenty rows of
// their own form (six keys for memories, four for the summaries a review rests on) and never
// allow public research. A test scripts what the service does with each kind, so that a
// whole run (a summary done, a review done, a question answered) needs no hand-made replies.

#include "FakeService.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

namespace FakeMemoryCloud {

enum class Kind { Summary, Review, Question };

// True when the body is shaped as a cloud memory submission (its rows name memories or
// cloud tasks); such a body is checked by submissionFault below instead of the ordinary rule.
bool isSubmission(const QJsonObject &body);
// Null when the body is a well-formed cloud memory submission, else the first bad key.
QString submissionFault(const QJsonObject &body);
// The kind by the instruction's fixed opening; nothing for another instruction.
std::optional<Kind> kind(const QJsonObject &body);

}

// Installs itself as the service's submission script: every cloud memory submission gets the
// fields set for its kind merged into its delegation as it is made (for example
// {"status": "done", "result": "…", "version": 2}); without fields it stays "queued".
class FakeMemoryCloudScript final {
public:
    explicit FakeMemoryCloudScript(FakeService &service);
    ~FakeMemoryCloudScript();

    void setResult(FakeMemoryCloud::Kind kind, const QJsonObject &fields) { m_fields.insert(int(kind), fields); }
    // A finished delegation with this result.
    static QJsonObject done(const QString &result);
    // How many cloud memory submissions of this kind made a delegation (resends not counted).
    int submissions(FakeMemoryCloud::Kind kind) const { return m_counts.value(int(kind)); }

private:
    FakeService &m_service;
    QHash<int, QJsonObject> m_fields;
    QHash<int, int> m_counts;
};
