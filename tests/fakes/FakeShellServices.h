#pragma once

// The application shell as a subsystem sees it, recording what it was asked to do. Header
// only: the fakes library stays below the shell's interface, and every test that includes
// this links a subsystem that brings it.

#include "shell/ShellServices.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

class FakeShellServices final : public ShellServices {
public:
    QStringList notices;
    QStringList errors;
    QList<Confirmation> confirmations;
    QList<QUrl> links;
    QStringList pages;
    // The answer to every confirmation, as the user would click it.
    bool confirmAnswer = true;

    void notice(const QString &text) override { notices.append(text); }
    void showError(const QString &text) override { errors.append(text); }
    bool confirm(const Confirmation &confirmation) override
    {
        confirmations.append(confirmation);
        return confirmAnswer;
    }
    void openLink(const QUrl &url) override { links.append(url); }
    void openPage(const QString &key) override { pages.append(key); }

    // The toast on screen now: the latest notice, or none.
    QString toast() const { return notices.isEmpty() ? QString() : notices.last(); }
};
