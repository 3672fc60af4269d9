#include <QtTest>
class ChatPageRoadTest final : public QObject {
    Q_OBJECT
private slots:
    void road() {}
};
QTEST_MAIN(ChatPageRoadTest)
#include "tst_chatpage_e2e.moc"
