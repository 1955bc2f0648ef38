#include "httpprobe.h"
#include "pgcluster.h"
#include "shortdprocess.h"

#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace Qt::StringLiterals;

namespace
{
// Short pauses between connection attempts, so the tests see a reconnect in well under a second.
const QStringList FastRetry {u"--database-retry"_s, u"0.1"_s, u"--rate-limit"_s, u"0"_s};

// One request on a connection of its own, sent at once; the reply is kept when it comes.
class PendingRequest final : public QObject
{
public:
    PendingRequest(quint16 port, QByteArray request)
        : m_request(std::move(request))
    {
        connect(&m_socket, &QTcpSocket::connected, this, [this] { m_socket.write(m_request); });
        connect(&m_socket, &QTcpSocket::readyRead, this, &PendingRequest::read);
        connect(&m_socket, &QTcpSocket::disconnected, this, [this] { m_finished = true; });
        connect(&m_socket, &QTcpSocket::errorOccurred, this, [this] { m_finished = true; });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }

    bool finished() const { return m_finished; }
    const HttpResult& result() const { return m_result; }
    QString code() const { return m_result.linkCode(); }

private:
    void read()
    {
        m_received += m_socket.readAll();
        const qsizetype headerEnd = m_received.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        m_result.rawHeaders = m_received.first(headerEnd);
        const qsizetype length = m_result.header("Content-Length").toLongLong();
        if (m_received.size() < headerEnd + 4 + length) {
            return;
        }
        m_result.status = m_received.split(' ').value(1).toInt();
        m_result.body = m_received.sliced(headerEnd + 4, length);
        m_finished = true;
        m_socket.abort();
    }

    QByteArray m_request;
    QTcpSocket m_socket;
    QByteArray m_received;
    HttpResult m_result;
    bool m_finished = false;
};

using Requests = std::vector<std::unique_ptr<PendingRequest>>;

bool allFinished(const Requests& requests)
{
    return std::all_of(requests.cbegin(), requests.cend(), [](const auto& request) { return request->finished(); });
}

} // namespace

// Several instances of the service on one PostgreSQL cluster the test starts itself.
class ShortdInstancesTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void twoInstancesAgree();
    void kill9LosesNoAcknowledgedLink();
    void databaseOutageUnderLoad();
    void waitsForTheDatabaseAtStart();
    void givesUpWhenTheDatabaseNeverComes();

private:
    QString freshDatabase();

    PgCluster m_cluster;
    int m_databases = 0;
};

void ShortdInstancesTest::initTestCase()
{
    QVERIFY2(m_cluster.start(), qPrintable(m_cluster.errorString()));
}

QString ShortdInstancesTest::freshDatabase()
{
    return m_cluster.createDatabase(u"instances%1"_s.arg(++m_databases));
}

void ShortdInstancesTest::twoInstancesAgree()
{
    const QString url = freshDatabase();
    QVERIFY(!url.isEmpty());
    // Both start at once against the empty database; the migration runs once.
    ShortdProcess a(FastRetry + QStringList {u"--database"_s, url});
    ShortdProcess b(FastRetry + QStringList {u"--database"_s, url});
    QVERIFY2(a.start(), qPrintable(a.errorString()));
    QVERIFY2(b.start(), qPrintable(b.errorString()));

    const QString code = shortenedCode(a.port(), 1, u"https://example.com/made-on-a"_s);
    QVERIFY(!code.isEmpty());
    const HttpResult followed = rawExchange(b.port(), rawVisit('/' + code.toLatin1(), b.port()));
    QCOMPARE(followed.status, 302);
    QCOMPARE(followed.header("Location"), "https://example.com/made-on-a");

    // The same new address 50 times at the same moment, half to each instance: one code.
    Requests requests;
    for (int i = 0; i < 50; ++i) {
        const quint16 port = i % 2 ? b.port() : a.port();
        requests.push_back(
            std::make_unique<PendingRequest>(port, rawGet(shortenTarget(4, u"https://example.com/同时"_s), port)));
    }
    QTRY_VERIFY_WITH_TIMEOUT(allFinished(requests), 20'000);
    QSet<QString> codes;
    for (const auto& request : requests) {
        QCOMPARE(request->result().status, 200);
        codes.insert(request->code());
    }
    QCOMPARE(codes.size(), 1);
    QCOMPARE(shortenedCode(a.port(), 4, u"https://example.com/同时"_s), *codes.cbegin());

    // Visits counted by both instances add up in the one row.
    for (const ShortdProcess* instance : {&a, &b, &a}) {
        QCOMPARE(rawExchange(instance->port(), rawVisit('/' + code.toLatin1(), instance->port())).status, 302);
    }
    QVERIFY2(a.stop(), qPrintable(a.errorString()));
    QVERIFY2(b.stop(), qPrintable(b.errorString()));
    QVERIFY2(a.restart(), qPrintable(a.errorString()));
    const HttpResult preview = rawExchange(a.port(), rawGet('/' + code.toLatin1() + '+', a.port()));
    QVERIFY2(QString::fromUtf8(preview.body).contains(u"访问次数：4"_s), preview.body.constData());
}

void ShortdInstancesTest::kill9LosesNoAcknowledgedLink()
{
    const QString url = freshDatabase();
    ShortdProcess a(FastRetry + QStringList {u"--database"_s, url});
    ShortdProcess b(FastRetry + QStringList {u"--database"_s, url});
    QVERIFY2(a.start(), qPrintable(a.errorString()));
    QVERIFY2(b.start(), qPrintable(b.errorString()));

    Requests requests;
    for (int i = 0; i < 200; ++i) {
        requests.push_back(std::make_unique<PendingRequest>(
            a.port(), rawGet(shortenTarget(i % 6, u"https://example.com/kill/%1"_s.arg(i)), a.port())));
    }
    const auto acknowledged = [&requests] {
        return std::count_if(requests.cbegin(), requests.cend(),
            [](const auto& request) { return request->result().json().value(u"result"_s).toInt() == 1; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(acknowledged() > 0, 20'000);
    a.kill9();
    QTRY_VERIFY_WITH_TIMEOUT(allFinished(requests), 20'000);
    qInfo("%lld of 200 creates acknowledged before the kill", static_cast<long long>(acknowledged()));

    for (int i = 0; i < 200; ++i) {
        const PendingRequest& request = *requests.at(static_cast<size_t>(i));
        if (request.result().json().value(u"result"_s).toInt() != 1) {
            continue;
        }
        const HttpResult followed = rawExchange(b.port(), rawGet('/' + request.code().toLatin1(), b.port()));
        QCOMPARE(followed.status, 302);
        QCOMPARE(followed.header("Location"), u"https://example.com/kill/%1"_s.arg(i).toLatin1());
    }
    QVERIFY2(b.stop(), qPrintable(b.errorString()));
}

void ShortdInstancesTest::databaseOutageUnderLoad()
{
    const QString url = freshDatabase();
    ShortdProcess service(FastRetry + QStringList {u"--database"_s, url});
    QVERIFY2(service.start(), qPrintable(service.errorString()));
    const quint16 port = service.port();
    const QByteArray cached = '/' + shortenedCode(port, 0, u"https://example.com/hot"_s).toLatin1();
    const QByteArray uncached = '/' + shortenedCode(port, 0, u"https://example.com/cold"_s).toLatin1();
    QCOMPARE(rawExchange(port, rawGet(cached, port)).status, 302);

    // Creates, redirects and health checks keep coming while the database stops for 3 s.
    QVERIFY2(m_cluster.stop(), qPrintable(m_cluster.errorString()));
    QTimer outage;
    outage.setSingleShot(true);
    outage.start(3000);
    QSet<int> statuses;
    int round = 0;
    while (outage.isActive()) {
        Requests requests;
        for (int i = 0; i < 10; ++i) {
            requests.push_back(std::make_unique<PendingRequest>(
                port, rawGet(shortenTarget(2, u"https://example.com/outage/%1/%2"_s.arg(round).arg(i)), port)));
        }
        requests.push_back(std::make_unique<PendingRequest>(port, rawGet(cached, port)));
        requests.push_back(std::make_unique<PendingRequest>(port, rawGet(uncached, port)));
        requests.push_back(std::make_unique<PendingRequest>(port, rawGet("/readyz", port)));
        QTRY_VERIFY_WITH_TIMEOUT(allFinished(requests), 10'000);
        for (size_t i = 0; i < requests.size(); ++i) {
            const HttpResult& result = requests.at(i)->result();
            statuses.insert(result.status);
            if (i < 10 && result.status == 503) {
                QVERIFY(result.header("Retry-After").toInt() > 0);
                QVERIFY(result.json().value(u"message"_s).toString().contains(u"稍后"_s));
            }
        }
        QCOMPARE(requests.at(10)->result().status, 302); // the cached redirect never needs the database
        QVERIFY(requests.at(11)->result().status == 503 || requests.at(11)->result().status == 302);
        ++round;
    }
    QVERIFY2(!statuses.contains(500) && !statuses.contains(0), qPrintable(QString::number(*statuses.cbegin())));
    QVERIFY(statuses.contains(503));
    // Alive, but not ready for traffic while its database is away.
    QCOMPARE(rawExchange(port, rawGet("/readyz", port)).status, 503);
    QCOMPARE(rawExchange(port, rawGet("/healthz", port)).status, 200);

    QVERIFY2(m_cluster.start(), qPrintable(m_cluster.errorString()));
    // Back without a restart of the service, within 5 s.
    QTRY_COMPARE_WITH_TIMEOUT(
        rawExchange(port, rawGet(shortenTarget(2, u"https://example.com/after"_s), port)).json().value(u"result"_s),
        QJsonValue(1), 5000);
    QCOMPARE(rawExchange(port, rawGet(uncached, port)).status, 302);
    QTRY_COMPARE_WITH_TIMEOUT(rawExchange(port, rawGet("/readyz", port)).status, 200, 5000);
    QVERIFY2(service.isRunning(), "the service ended during the outage");
    QVERIFY2(service.stop(), qPrintable(service.errorString()));
}

void ShortdInstancesTest::waitsForTheDatabaseAtStart()
{
    const QString url = freshDatabase();
    QVERIFY2(m_cluster.stop(), qPrintable(m_cluster.errorString()));
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    QProcess service;
    service.setProgram(ShortdProcess::binaryPath());
    service.setArguments(FastRetry
        + QStringList {u"--database"_s, url, u"--database-wait"_s, u"60"_s, u"--listen"_s, u"127.0.0.1:%1"_s.arg(port),
            u"--access-log"_s, u"off"_s, u"--data-dir"_s, QDir::tempPath()});
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.start();
    QVERIFY(service.waitForStarted());
    QVERIFY2(m_cluster.start(), qPrintable(m_cluster.errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(rawExchange(port, rawGet("/healthz", port), 500).status, 200, 10'000);
    service.terminate();
    QVERIFY(service.waitForFinished());
    QCOMPARE(service.exitCode(), 0);
}

void ShortdInstancesTest::givesUpWhenTheDatabaseNeverComes()
{
    QTcpServer closed;
    QTcpServer listen;
    QVERIFY(closed.listen(QHostAddress::LocalHost) && listen.listen(QHostAddress::LocalHost));
    const quint16 deadPort = closed.serverPort();
    const quint16 port = listen.serverPort();
    closed.close();
    listen.close();
    QProcess service;
    service.setProgram(ShortdProcess::binaryPath());
    service.setArguments(FastRetry
        + QStringList {u"--database"_s, u"postgresql://shortd:sekret@127.0.0.1:%1/links"_s.arg(deadPort),
            u"--database-wait"_s, u"1"_s, u"--listen"_s, u"127.0.0.1:%1"_s.arg(port), u"--access-log"_s, u"off"_s,
            u"--data-dir"_s, QDir::tempPath()});
    service.start();
    QVERIFY(service.waitForFinished(20'000));
    QCOMPARE(service.exitCode(), 1);
    const QString message = QString::fromLocal8Bit(service.readAllStandardError());
    QVERIFY2(message.contains(u"postgresql://shortd@127.0.0.1"_s), qPrintable(message));
    QVERIFY2(!message.contains(u"sekret"_s), qPrintable(message));
}

QTEST_GUILESS_MAIN(ShortdInstancesTest)
#include "tst_shortdinstances.moc"
