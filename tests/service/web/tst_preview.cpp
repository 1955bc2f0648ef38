#include "links/addresspolicy.h"
#include "web/pages.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace Shortd;

namespace
{
const QStringList WarningKinds {u"userinfo"_s, u"dots"_s, u"mixed-scripts"_s, u"look-alike"_s};

// The paragraph of one kind of warning, empty when the page has none.
QString warningOf(const QString& page, const QString& kind)
{
    const qsizetype start = page.indexOf(u"<p class=\"warning "_s + kind + u'"');
    return start < 0 ? QString() : page.sliced(start, page.indexOf(u"</p>"_s, start) - start);
}
} // namespace

class PreviewTest final : public QObject
{
    Q_OBJECT

private slots:
    void namesTheRealHost_data();
    void namesTheRealHost();
};

void PreviewTest::namesTheRealHost_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("asciiHost");
    QTest::addColumn<QString>("warnings"); // their kinds, separated by blanks
    const auto row = [](const char* name, const QString& address, const QString& host, const QString& warnings = {}) {
        QTest::newRow(name) << address << host << warnings;
    };
    row("plain ASCII", u"https://example.com/login"_s, u"example.com"_s);
    row("@ and odd dots in the path only", u"https://example.com/a@b\u3002c?d=e@f"_s, u"example.com"_s);
    row("IPv6 address", u"http://[2001:db8::1]:8080/"_s, u"[2001:db8::1]"_s);
    row("all Han", u"https://例子.测试/"_s, u"xn--fsqu00a.xn--0zwm56d"_s);
    row("Latin with a diaeresis", u"https://b\u00FCcher.example/"_s, u"xn--bcher-kva.example"_s);
    row("Cyrillic name, Cyrillic domain", u"https://\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444/"_s,
        u"xn--e1afmkfd.xn--p1ai"_s);
    row("Cyrillic look-alike", u"https://\u0430\u0440\u0440\u04CF\u0435.com/"_s, u"xn--80ak6aa92e.com"_s,
        u"look-alike"_s);
    row("look-alike typed in punycode", u"https://xn--80ak6aa92e.com/"_s, u"xn--80ak6aa92e.com"_s, u"look-alike"_s);
    row("a Cyrillic letter among Latin", u"https://p\u0430ypal.com/"_s, u"xn--pypal-4ve.com"_s,
        u"mixed-scripts look-alike"_s);
    row("a Greek letter among Latin", u"https://\u03BBshop.example/"_s, u"xn--shop-fnd.example"_s, u"mixed-scripts"_s);
    row("user name", u"https://www.google.com@evil.example/"_s, u"evil.example"_s, u"userinfo"_s);
    row("user name with markup", u"https://%3Cb%3Ex%22'@evil.example/"_s, u"evil.example"_s, u"userinfo"_s);
    row("user name and password", u"https://admin:secret@evil.example/"_s, u"evil.example"_s, u"userinfo"_s);
    row("U+3002", u"https://apple.com\u3002evil.example/"_s, u"apple.com.evil.example"_s, u"dots"_s);
    row("U+FF0E", u"https://apple.com\uFF0Eevil.example/"_s, u"apple.com.evil.example"_s, u"dots"_s);
    row("U+FF61", u"https://apple.com\uFF61evil.example/"_s, u"apple.com.evil.example"_s, u"dots"_s);
    row("U+3002 percent-encoded", u"https://apple.com%E3%80%82evil.example/"_s, u"apple.com.evil.example"_s, u"dots"_s);
    row("all at once", u"https://apple.com@\u0430\u0440\u0440\u04CF\u0435\u3002com/"_s, u"xn--80ak6aa92e.com"_s,
        u"userinfo dots look-alike"_s);
}

void PreviewTest::namesTheRealHost()
{
    QFETCH(QString, address);
    QFETCH(QString, asciiHost);
    QFETCH(QString, warnings);
    // Each is an address the service stores, so each can reach this page.
    QCOMPARE(checkAddress(address, {}), AddressProblem::None);
    const QByteArray location = locationHeader(address);
    const QString page
        = QString::fromUtf8(previewPage(u"http://s.example/abc"_s, address, location, 0, 0, u"abc.svg"_s));

    const QString hostLine = u"<p>真实主机名（ASCII）：<code>"_s + htmlEscaped(asciiHost) + u"</code></p>"_s;
    QCOMPARE(page.count(hostLine), 1);
    QVERIFY(page.contains(u"href=\""_s + htmlEscaped(QString::fromLatin1(location)) + u'"'));
    for (const QString& kind : WarningKinds) {
        const QString shown = warningOf(page, kind);
        QVERIFY2(shown.isEmpty() != warnings.split(u' ').contains(kind), qPrintable(kind + u": "_s + shown));
        // What could mislead is named together with the host that is really reached.
        if (!shown.isEmpty() && kind != u"mixed-scripts") {
            QVERIFY2(shown.contains(u"<code>"_s + asciiHost + u"</code>"_s), qPrintable(shown));
        }
    }
    QCOMPARE(page.count(u"class=\"warning "_s), warnings.split(u' ', Qt::SkipEmptyParts).size());
    QVERIFY(!page.contains(u"<b>"_s));
}

QTEST_GUILESS_MAIN(PreviewTest)
#include "tst_preview.moc"
