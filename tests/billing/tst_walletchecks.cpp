// What a wallet reply may make the program open or show: checkout pages that try to slip
// past the official hosts, payment codes, and the allow-list of wallet requests.
#include "WalletTesting.h"

#include "billing/WalletHosts.h"
#include "billing/WalletReplyRules.h"

#include <QtTest>

using namespace WalletTesting;

namespace {

// The text png() expects from thrownBy when WalletRules::png throws nothing.
const QString accepted = QStringLiteral("(nothing)");
// Expected for bytes that cannot be read as an acceptable PNG: bad base64, wrong signature, too
// short or too many bytes.
const QString unreadable = QStringLiteral("支付二维码格式或大小无法验证。");
// Expected when the header reads but its width or height falls outside 1 to 1024, or when the
// first chunk is not IHDR.
const QString outOfBounds = QStringLiteral("支付二维码尺寸超出保护范围。");

// Hosts come from WalletHosts, so every row follows the official host constants rather than
// spelling them out.
const QString stripe = QLatin1String(WalletHosts::stripeCheckout);
const QString stripeLink = QLatin1String(WalletHosts::stripePaymentLink);
const QString wechat = QLatin1String(WalletHosts::wechatH5);
const QString alipay = QLatin1String(WalletHosts::alipayGateway);
const QString sandbox = QLatin1String(WalletHosts::alipaySandbox);
// The one exact path accepted for WeChat H5 checkout pages.
const QString wechatPath = QStringLiteral("/cgi-bin/mmpayweb-bin/checkmweb");

// Prepends the lower-case scheme and two slashes; rows that test other spellings of the scheme
// build the text by hand.
QString https(const QString &rest)
{
    return QStringLiteral("https://") + rest;
}

// The host with its last "e" (or last letter) replaced by a look-alike Cyrillic letter.
QString cyrillicLookAlike(QString host)
{
    // If the host has no "e", the last character is replaced instead, so the host must not be
    // empty. The replacement U+0435 is the Cyrillic small letter ie.
    const qsizetype at = host.lastIndexOf(QLatin1Char('e'));
    host[at >= 0 ? at : host.size() - 1] = QChar(0x0435);
    return host;
}

// The same lower-case UUID as WalletTesting::orderID.
const QString orderUuid = QStringLiteral("5f0c9a2e-8b7d-4e61-9a3c-2d1e0f4b6a7c");

} // namespace

class WalletChecksTest : public QObject {
    Q_OBJECT

private slots:
    // Columns are URL, channel, payment mode and whether the page is accepted; accepted rows come
    // first.
    void checkout_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("valid");

        QTest::newRow("stripe checkout") << https(stripe + "/c/pay/cs_test_a1") << "stripe" << "live" << true;
        QTest::newRow("stripe payment link") << https(stripeLink + "/test_6oE") << "stripe" << "live" << true;
        // No path, an explicit ":443" and upper-case host letters are all accepted; port "0443",
        // an empty port or any other port are rejected below.
        QTest::newRow("stripe without a path") << https(stripe) << "stripe" << "live" << true;
        QTest::newRow("port 443 written out") << https(stripe + ":443/c") << "stripe" << "live" << true;
        QTest::newRow("host in capitals") << https(stripe.toUpper() + "/c") << "stripe" << "live" << true;
        // Characters such as "@" and "%2F" in the query or fragment do not affect acceptance.
        QTest::newRow("query and fragment not examined") << https(stripe + "/c?next=a@b%2F#@evil.example") << "stripe"
                                                         << "live" << true;
        QTest::newRow("wechat h5") << https(wechat + wechatPath + "?prepay_id=wx1&package=2") << "wechat_h5" << "live"
                                   << true;
        QTest::newRow("alipay gateway") << https(alipay + "/gateway.do?charset=utf-8") << "alipay_wap" << "live" << true;
        // The Alipay sandbox host is accepted only in "test" mode; "live" and "unconfigured"
        // reject it below.
        QTest::newRow("alipay sandbox in test mode") << https(sandbox + "/gateway.do") << "alipay_wap" << "test" << true;

        QTest::newRow("plain http") << QStringLiteral("http://") + stripe + "/c" << "stripe" << "live" << false;
        QTest::newRow("scheme in capitals") << QStringLiteral("HTTPS://") + stripe + "/c" << "stripe" << "live" << false;
        QTest::newRow("no slashes after the scheme") << QStringLiteral("https:") + stripe + "/c" << "stripe" << "live"
                                                     << false;
        QTest::newRow("three slashes") << QStringLiteral("https:///") + stripe + "/c" << "stripe" << "live" << false;
        // Any user info is rejected, whether it is a name, a name with a password, or an official
        // host written before the "@".
        QTest::newRow("user name") << https("pay@" + stripe + "/c") << "stripe" << "live" << false;
        QTest::newRow("user and password") << https("pay:secret@" + stripe + "/c") << "stripe" << "live" << false;
        QTest::newRow("official host as user name") << https(stripe + "@evil.example/c") << "stripe" << "live" << false;
        // Backslashes and percent-encoded dots or "@" in the authority are rejected.
        QTest::newRow("backslash before @") << https(stripe + "\\@evil.example/c") << "stripe" << "live" << false;
        QTest::newRow("backslash as separator") << https("evil.example\\" + stripe + "/c") << "stripe" << "live" << false;
        QTest::newRow("encoded dot in the host") << https(QString(stripe).replace(".", "%2E") + "/c") << "stripe"
                                                 << "live" << false;
        QTest::newRow("encoded @ in the authority") << https("evil.example%40" + stripe + "/c") << "stripe" << "live"
                                                    << false;
        QTest::newRow("another port") << https(stripe + ":8443/c") << "stripe" << "live" << false;
        QTest::newRow("empty port") << https(stripe + ":/c") << "stripe" << "live" << false;
        QTest::newRow("port 443 with a leading zero") << https(stripe + ":0443/c") << "stripe" << "live" << false;
        // The host must equal an official host exactly: no extra labels, prefixes, trailing dot,
        // look-alike letters, punycode or IP address.
        QTest::newRow("official host as a subdomain") << https(stripe + ".evil.example/c") << "stripe" << "live" << false;
        QTest::newRow("prefixed look-alike") << https("evil" + stripe + "/c") << "stripe" << "live" << false;
        QTest::newRow("trailing dot") << https(stripe + "./c") << "stripe" << "live" << false;
        QTest::newRow("cyrillic letter") << https(cyrillicLookAlike(stripe) + "/c") << "stripe" << "live" << false;
        QTest::newRow("punycode look-alike") << https("xn--" + QString(stripe).replace(".", "-") + "-9xa.com/c")
                                             << "stripe" << "live" << false;
        QTest::newRow("loopback address") << https("127.0.0.1/c") << "stripe" << "live" << false;
        // Whitespace anywhere, and a "%" not followed by two hex digits, reject the URL.
        QTest::newRow("space in the path") << https(stripe + "/c pay") << "stripe" << "live" << false;
        QTest::newRow("leading space") << " " + https(stripe + "/c") << "stripe" << "live" << false;
        QTest::newRow("trailing line break") << https(stripe + "/c\n") << "stripe" << "live" << false;
        QTest::newRow("tab in the host") << https(stripe + "\t/c") << "stripe" << "live" << false;
        QTest::newRow("lone percent") << https(stripe + "/c%zz") << "stripe" << "live" << false;
        QTest::newRow("sandbox outside test mode") << https(sandbox + "/gateway.do") << "alipay_wap" << "live" << false;
        QTest::newRow("sandbox while unconfigured") << https(sandbox + "/gateway.do") << "alipay_wap" << "unconfigured"
                                                    << false;
        // Alipay and WeChat paths are compared as written: encoded characters, dot segments, a
        // final slash or a case change all reject.
        QTest::newRow("alipay path encoded") << https(alipay + "/gateway%2Edo") << "alipay_wap" << "live" << false;
        QTest::newRow("alipay path with a dot segment") << https(alipay + "/x/../gateway.do") << "alipay_wap" << "live"
                                                        << false;
        QTest::newRow("wechat path encoded") << https(wechat + "/cgi-bin/mmpayweb-bin/%63heckmweb") << "wechat_h5"
                                             << "live" << false;
        QTest::newRow("wechat path with a final slash") << https(wechat + wechatPath + "/") << "wechat_h5" << "live"
                                                        << false;
        QTest::newRow("wechat path in capitals") << https(wechat + wechatPath.toUpper()) << "wechat_h5" << "live"
                                                 << false;
        // The host must belong to the given channel; an official host under the wrong channel is
        // rejected.
        QTest::newRow("wechat page for stripe") << https(wechat + wechatPath) << "stripe" << "live" << false;
        QTest::newRow("stripe page for alipay") << https(stripe + "/gateway.do") << "alipay_wap" << "test" << false;
        // These channels accept no checkout page at all, even an official host's.
        QTest::newRow("manual transfer") << https(stripe + "/c") << "manual_qr" << "live" << false;
        QTest::newRow("wechat native") << https(wechat + wechatPath) << "wechat_native" << "live" << false;
        QTest::newRow("alipay precreate") << https(alipay + "/gateway.do") << "alipay_precreate" << "test" << false;
        QTest::newRow("unknown channel") << https(stripe + "/c") << "paypal" << "live" << false;
        QTest::newRow("empty") << QString() << "stripe" << "live" << false;
    }

    void checkout()
    {
        QFETCH(QString, url);
        QFETCH(QString, channel);
        QFETCH(QString, mode);
        QFETCH(bool, valid);
        // validCheckout and checkedCheckout must agree on every row.
        QCOMPARE(WalletRules::validCheckout(url, channel, mode), valid);
        const auto checked = WalletRules::checkedCheckout(url, channel, mode);
        QCOMPARE(checked.has_value(), valid);
        if (checked) {
            // Every accepted URL is https with no user info.
            QCOMPARE(checked->scheme(), QStringLiteral("https"));
            QVERIFY(checked->userInfo().isEmpty());
        }
    }

    void checkoutIsReserialised()
    {
        // Upper-case host, explicit port, query and fragment are accepted. The URL returned is
        // reserialised: the host comes back in lower case while ":443", the query and the fragment
        // are kept.
        const auto checked = WalletRules::checkedCheckout(https(stripe.toUpper() + ":443/c/pay?x=1#top"),
                                                          QStringLiteral("stripe"), QStringLiteral("live"));
        QVERIFY(checked);
        QCOMPARE(checked->toString(QUrl::FullyEncoded), https(stripe + ":443/c/pay?x=1#top"));
    }

    void png_data()
    {
        QTest::addColumn<QString>("base64");
        QTest::addColumn<QString>("thrown");

        // 32 bytes is ten three-byte groups plus two bytes, so the base64 text is 44 characters
        // ending in a single "=".
        const QString small = base64Of(pngHeader(1, 1, 8)); // 32 bytes: ends in one "="
        QString badPadding = small;
        // Removing the "=" leaves 43 characters, an unpadded ending.
        badPadding.chop(1);
        QString strayBits = small;
        // With two bytes in the final group, its third character holds four data bits and two
        // unused bits. The trailing bytes are zeros, so that character is "A"; "B" sets an unused
        // bit without changing the decoded bytes.
        strayBits[strayBits.size() - 2] = QLatin1Char('B'); // the last data character carries unused bits
        QByteArray wrongSignature = pngHeader(16, 16);
        // Changes the first signature byte from 0x89 to 0x88.
        wrongSignature[0] = '\x88';
        QByteArray otherChunk = pngHeader(16, 16);
        // Bytes 12 to 15 are the chunk type. With "IDAT" there, the case is reported as out of
        // bounds, not as unreadable.
        otherChunk.replace(12, 4, "IDAT");

        // The bare 24-byte header is the shortest input accepted; 23 bytes is unreadable.
        QTest::newRow("1 by 1, header only") << base64Of(pngHeader(1, 1, 0)) << accepted;
        // 1024 is the largest accepted side; 1025 on either side, or 0, is out of bounds.
        QTest::newRow("1024 by 1024") << base64Of(pngHeader(1024, 1024)) << accepted;
        // Padding of 256000 - 24 makes exactly 256000 bytes, accepted; one byte more is
        // unreadable.
        QTest::newRow("256000 bytes") << base64Of(pngHeader(300, 300, 256000 - 24)) << accepted;
        QTest::newRow("1025 wide") << base64Of(pngHeader(1025, 1)) << outOfBounds;
        QTest::newRow("1025 high") << base64Of(pngHeader(1, 1025)) << outOfBounds;
        QTest::newRow("2048 wide") << base64Of(pngHeader(2048, 256)) << outOfBounds;
        QTest::newRow("0 wide") << base64Of(pngHeader(0, 256)) << outOfBounds;
        // The low bits equal 1024, but the top bit is set; the full 32-bit value must be rejected.
        QTest::newRow("width with the top bit set") << base64Of(pngHeader(0x80000400u, 256)) << outOfBounds;
        QTest::newRow("first chunk not IHDR") << base64Of(otherChunk) << outOfBounds;
        QTest::newRow("truncated to 23 bytes") << base64Of(pngHeader(1, 1, 0).left(23)) << unreadable;
        QTest::newRow("truncated signature") << base64Of(pngHeader(1, 1, 0).left(6)) << unreadable;
        QTest::newRow("256001 bytes") << base64Of(pngHeader(300, 300, 256001 - 24)) << unreadable;
        // 300003 bytes encode to 4 × 100001 = 400004 characters, just over 400000; the byte count
        // is also over the limit.
        QTest::newRow("over 400000 characters") << base64Of(pngHeader(300, 300, 300003 - 24)) << unreadable;
        QTest::newRow("wrong signature") << base64Of(wrongSignature) << unreadable;
        QTest::newRow("a JPEG") << base64Of(QByteArray("\xff\xd8\xff\xe0", 4) + QByteArray(40, 'j')) << unreadable;
        QTest::newRow("not base64") << QStringLiteral("not a png at all!") << unreadable;
        // A line break after the 20th character rejects otherwise valid base64.
        QTest::newRow("line break inside") << small.left(20) + "\n" + small.mid(20) << unreadable;
        QTest::newRow("trailing space") << small + " " << unreadable;
        QTest::newRow("padding missing") << badPadding << unreadable;
        QTest::newRow("unused bits set") << strayBits << unreadable;
        // Swaps "+" and "/" for their URL-safe forms and appends "-_-_", so the text surely
        // contains URL-safe characters.
        QTest::newRow("url-safe alphabet") << QString(small).replace('+', '-').replace('/', '_') + "-_-_" << unreadable;
        // Inserts "====" after the eighth character, so padding appears before the end.
        QTest::newRow("padding in the middle") << small.left(8) + "====" + small.mid(8) << unreadable;
        QTest::newRow("empty") << QString() << unreadable;
    }

    void png()
    {
        QFETCH(QString, base64);
        QFETCH(QString, thrown);
        QByteArray bytes;
        QCOMPARE(thrownBy([&] { bytes = WalletRules::png(base64); }), thrown);
        // On acceptance the returned bytes equal a plain decode of the input.
        if (thrown == accepted)
            QCOMPARE(bytes, QByteArray::fromBase64(base64.toLatin1()));
    }

    void routes_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("allowed");
        // 1536 characters is the longest cursor accepted; one more rejects.
        const QString cursor1536 = QString(1536, u'a');

        // The empty path with GET is the balance request.
        QTest::newRow("balance") << "GET" << "" << true;
        QTest::newRow("catalog") << "GET" << "/catalog" << true;
        QTest::newRow("first page of orders") << "GET" << "/orders?limit=20" << true;
        QTest::newRow("one order") << "GET" << "/orders/" + orderUuid << true;
        // The accepted cursor holds letters, digits, "%2F", ".", "_", "~" and "-".
        QTest::newRow("next page") << "GET" << "/orders?cursor=AZaz09%2F._~-&limit=20" << true;
        QTest::newRow("cursor of 1536") << "GET" << "/orders?cursor=" + cursor1536 + "&limit=20" << true;
        QTest::newRow("create an order") << "POST" << "/orders" << true;
        QTest::newRow("claim an order") << "POST" << "/orders/" + orderUuid + "/claim" << true;

        // The query must be exactly "limit=20", optionally after one non-empty cursor; a missing
        // limit, another size, extra or repeated parameters, or a space in the cursor all reject.
        QTest::newRow("another page size") << "GET" << "/orders?limit=50" << false;
        QTest::newRow("orders without a limit") << "GET" << "/orders" << false;
        QTest::newRow("cursor of 1537") << "GET" << "/orders?cursor=" + cursor1536 + "a&limit=20" << false;
        QTest::newRow("empty cursor") << "GET" << "/orders?cursor=&limit=20" << false;
        QTest::newRow("cursor with a space") << "GET" << "/orders?cursor=a b&limit=20" << false;
        QTest::newRow("a second parameter") << "GET" << "/orders?cursor=a&x=1&limit=20" << false;
        QTest::newRow("limit given twice") << "GET" << "/orders?cursor=a&limit=20&limit=50" << false;
        // Order ids are accepted only in lower case and with nothing after them.
        QTest::newRow("order id in capitals") << "GET" << "/orders/" + orderUuid.toUpper() << false;
        QTest::newRow("order id and a line break") << "GET" << "/orders/" + orderUuid + "\n" << false;
        QTest::newRow("order id and a slash") << "GET" << "/orders/" + orderUuid + "/" << false;
        QTest::newRow("catalog with a query") << "GET" << "/catalog?x=1" << false;
        QTest::newRow("claim by GET") << "GET" << "/orders/" + orderUuid + "/claim" << false;
        // Methods are compared case-sensitively, and each path accepts only its own method.
        QTest::newRow("post in lower case") << "post" << "/orders" << false;
        QTest::newRow("POST to one order") << "POST" << "/orders/" + orderUuid << false;
        QTest::newRow("POST to the base") << "POST" << "" << false;
        QTest::newRow("claim and a line break") << "POST" << "/orders/" + orderUuid + "/claim\n" << false;
        QTest::newRow("PUT") << "PUT" << "/orders" << false;
        QTest::newRow("DELETE one order") << "DELETE" << "/orders/" + orderUuid << false;
    }

    void routes()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(bool, allowed);
        // allowedRoute takes the path first, then the method.
        QCOMPARE(WalletRules::allowedRoute(path, method), allowed);
    }
};

QTEST_GUILESS_MAIN(WalletChecksTest)
#include "tst_walletchecks.moc"
