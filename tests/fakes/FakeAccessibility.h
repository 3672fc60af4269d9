#pragma once

#include "platform/Accessibility.h"

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

// One text element of a pretend application. Its state is public; each read can be made to
// fail, and the element can vanish, after which every call fails.
class FakeAccessibleText final : public AccessibleText {
public:
    explicit FakeAccessibleText(int id, TextRole role = TextRole::TextField, QString text = QString())
        : id(id), textRole(role), text(std::move(text))
    {
        selected = TextSpan{this->text.size(), 0};
    }

    int id;
    TextRole textRole;
    bool isEditable = true;
    QString text;
    std::optional<TextSpan> selected; // nothing: the field does not report a selection
    bool valueReadable = true;
    bool vanished = false;

    // How a write goes: what the application answers, and whether the text really changes.
    WriteResult writeAnswer = WriteResult::Done;
    bool writeApplies = true;
    // Runs after a write, for a field that changes in the very moment it is written.
    std::function<void(FakeAccessibleText &)> afterWrite;
    bool caretAccepted = true;

    int writes = 0;
    QList<qsizetype> carets;
    int calls = 0;

    TextRole role() override
    {
        ++calls;
        return vanished ? TextRole::Other : textRole;
    }
    bool editable() override
    {
        ++calls;
        return !vanished && isEditable;
    }
    std::optional<QString> value() override
    {
        ++calls;
        if (vanished || !valueReadable)
            return std::nullopt;
        return text;
    }
    std::optional<TextSpan> selection() override
    {
        ++calls;
        return vanished ? std::nullopt : selected;
    }
    WriteResult setValue(const QString &newText) override
    {
        ++calls;
        ++writes;
        if (vanished)
            return WriteResult::Unknown;
        if (writeApplies) {
            text = newText;
            selected = TextSpan{newText.size(), 0};
        }
        if (afterWrite)
            afterWrite(*this);
        return writeAnswer;
    }
    bool setCaret(qsizetype location) override
    {
        ++calls;
        if (vanished || !caretAccepted)
            return false;
        carets.append(location);
        selected = TextSpan{location, 0};
        return true;
    }
    bool sameElement(const AccessibleText &other) const override
    {
        const auto *fake = dynamic_cast<const FakeAccessibleText *>(&other);
        return fake && fake->id == id;
    }
};

// The accessibility service of the pretend desktop: the focused element of each process.
class FakeAccessibility final : public Accessibility {
public:
    bool isTrusted = true;
    int trustRequests = 0;
    QHash<qint64, std::shared_ptr<FakeAccessibleText>> focus;
    // Every process asked for its focused element, in order.
    QList<qint64> asked;

    int focusFollowed = 0;

    bool trusted() override { return isTrusted; }
    void requestTrust() override { ++trustRequests; }
    void followFocus() override { ++focusFollowed; }
    std::shared_ptr<AccessibleText> focusedElement(const RunningApplication &application) override
    {
        asked.append(application.pid);
        return focus.value(application.pid);
    }
};
