// The command-line options the QA runs and the self-test use, read before any
// application object exists.
#include "store/ProcessArguments.h"

#include <QCoreApplication>
#include <QtTest>

// Checks ProcessArguments, which keeps one argument list and answers questions about it. set()
// replaces the list, either from a QStringList or from argc and argv, and all() returns it
// unchanged. has() asks whether an exact argument is present, and valueAfter() returns the
// argument that follows the first occurrence of an option. Both queries read whatever set() stored
// last, so each case calls set() before it asks anything.
class ProcessArgumentsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before any test replaces the arguments: without set(), they come from the
    // system's record of how this process was started.
    void initTestCase()
    {
        QCOMPARE(ProcessArguments::all(), QCoreApplication::arguments());
    }

    // Each row gives the argument list, the option asked about, the expected has(), whether
    // valueAfter() yields anything, and what it yields.
    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("option");
        QTest::addColumn<bool>("has");
        QTest::addColumn<bool>("hasValue");
        QTest::addColumn<QString>("value");

        const QString app = QStringLiteral("tavi-quil");
        const QString dataDir = ProcessArguments::dataDirectory;
        QTest::newRow("value after the option") << QStringList{app, dataDir, QStringLiteral("/tmp/qa")} << dataDir << true
                                                << true << QStringLiteral("/tmp/qa");
        // Only the argument after the first match counts, so "second" is never reached.
        QTest::newRow("first occurrence wins")
            << QStringList{app, dataDir, QStringLiteral("first"), dataDir, QStringLiteral("second")} << dataDir << true
            << true << QStringLiteral("first");
        // The option is present but has nothing after it, so valueAfter() gives nullopt rather
        // than an empty string.
        QTest::newRow("first occurrence is last")
            << QStringList{app, QStringLiteral("x"), dataDir} << dataDir << true << false << QString();
        // Another option followed by "x" must not count as the option that was asked about.
        QTest::newRow("absent") << QStringList{app, ProcessArguments::cloud, QStringLiteral("x")} << dataDir << false
                                << false << QString();
        QTest::newRow("only the program") << QStringList{app} << dataDir << false << false << QString();
        // Matching compares whole arguments, so "option=value" is neither the option nor its
        // value.
        QTest::newRow("option with = is another argument")
            << QStringList{app, dataDir + QStringLiteral("=/tmp/qa")} << dataDir << false << false << QString();
        QTest::newRow("letter case matters")
            << QStringList{app, dataDir.toUpper(), QStringLiteral("x")} << dataDir << false << false << QString();
        // The next argument is returned even when it is itself an option name.
        QTest::newRow("value taken as given")
            << QStringList{app, ProcessArguments::page, ProcessArguments::cloud} << ProcessArguments::page << true << true
            << ProcessArguments::cloud;
        // An empty argument after the option is still a value, unlike the "first occurrence is
        // last" row.
        QTest::newRow("empty value") << QStringList{app, ProcessArguments::snapshot, QString()}
                                     << ProcessArguments::snapshot << true << true << QString();
        QTest::newRow("self-test anywhere")
            << QStringList{app, dataDir, QStringLiteral("x"), ProcessArguments::selfTest} << ProcessArguments::selfTest
            << true << false << QString();
        QTest::newRow("path with Chinese and spaces")
            << QStringList{app, dataDir, QStringLiteral("/tmp/测试 数据")} << dataDir << true << true
            << QStringLiteral("/tmp/测试 数据");
    }

    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, option);
        QFETCH(bool, has);
        QFETCH(bool, hasValue);
        QFETCH(QString, value);

        // set() replaces the whole list, so no row sees the arguments of an earlier row.
        ProcessArguments::set(arguments);
        QCOMPARE(ProcessArguments::all(), arguments);
        QCOMPARE(ProcessArguments::has(option), has);
        const std::optional<QString> after = ProcessArguments::valueAfter(option);
        QCOMPARE(after.has_value(), hasValue);
        if (hasValue)
            QCOMPARE(*after, value);
    }

    void argvIsDecodedAsFileNames()
    {
        QByteArray program("tavi-quil"), option("--qa-data-dir"), path(QStringLiteral("/tmp/数据").toUtf8());
        // The argv array ends with nullptr as in main, and the count of 3 leaves that terminator
        // out.
        char *argv[] = {program.data(), option.data(), path.data(), nullptr};
        ProcessArguments::set(3, argv);
        QCOMPARE(ProcessArguments::all(),
                 (QStringList{QStringLiteral("tavi-quil"), QStringLiteral("--qa-data-dir"), QStringLiteral("/tmp/数据")}));
        QCOMPARE(ProcessArguments::valueAfter(ProcessArguments::dataDirectory).value_or(QString()),
                 QStringLiteral("/tmp/数据"));
    }
};

QTEST_GUILESS_MAIN(ProcessArgumentsTest)
#include "tst_processarguments.moc"
