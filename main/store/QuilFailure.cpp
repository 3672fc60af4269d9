/*
 * Each failure keeps its description and a UTF-8 copy made once for what(); errno failures append
 * strerror's text after ": ".
 */
#include "QuilFailure.h"

#include <cstring>

Failure::Failure(QString description)
    : m_description(std::move(description)), m_utf8(m_description.toStdString())
{
}

PlatformFailure PlatformFailure::fromErrno(const QString &what, int errnum)
{
    return PlatformFailure(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errnum)));
}
