#pragma once

#include <QString>
#include <exception>
#include <string>

// Base of every error the program shows to the user: whatever catches one shows
// description() unchanged.
class Failure : public std::exception {
public:
    explicit Failure(QString description);
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_description;
    std::string m_utf8;
};

// The program's own error: one finished, user-facing sentence in Simplified Chinese.
class QuilFailure final : public Failure {
public:
    explicit QuilFailure(const QString &message) : Failure(message) {}
    static QuilFailure message(const QString &text) { return QuilFailure(text); }
};

// An error reported by the platform (file system, JSON parser), carried with the
// platform's own description.
class PlatformFailure final : public Failure {
public:
    explicit PlatformFailure(const QString &description) : Failure(description) {}
    // "<what>: <strerror(errnum)>"
    static PlatformFailure fromErrno(const QString &what, int errnum);
};
