#include "links/shortener.h"
#include "pgcluster.h"
#include "store/databaseaddress.h"
#include "store/migrations.h"
#include "store/sqllinkstore.h"
#include "store/storepool.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <latch>
#include <thread>

using namespace Qt::StringLiterals;
using namespace Shortd;

namespace
{
enum class Scenario {
    Lookups,
    Dedupe,
    Constraints,
    VisitsAddUp,
    SameTargetAtOnce,
    BatchesAtOnce,
    Gone,
    Keys,
};

using StoreFactory = std::function<std::unique_ptr<LinkStore>()>;

// Runs body on `count` threads at once, each with a store of its own, as several workers or
// instances would.
template<typename Body>
void onThreads(int count, const StoreFactory& factory, Body body)
{
    std::latch ready(count);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            const std::unique_ptr<LinkStore> store = factory();
            const bool opened = store->open();
            ready.arrive_and_wait();
            body(i, opened ? store.get() : nullptr);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}
} // namespace

Q_DECLARE_METATYPE(Scenario)

// The contract every store keeps, one table run against the embedded store and PostgreSQL, and
// the parts around the stores: migrations, the worker pool, the cache.
class StoresTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void contract_data();
    void contract();
    void migrations_data();
    void migrations();
    void databaseAddresses_data();
    void databaseAddresses();
    void poolReconnects();
    void sqliteKeepsLinksAcrossReopen();

private:
    StoreFactory factoryFor(const QString& kind);
    QString lastDatabase() const { return u"contract%1"_s.arg(m_databases); }

    QTemporaryDir m_dir;
    PgCluster m_cluster;
    int m_databases = 0;
};

void StoresTest::initTestCase()
{
    QVERIFY2(m_cluster.start(), qPrintable(m_cluster.errorString()));
}

StoreFactory StoresTest::factoryFor(const QString& kind)
{
    ++m_databases;
    if (kind == u"sqlite") {
        const QString path = m_dir.filePath(lastDatabase() + u".sqlite"_s);
        return [path] { return std::make_unique<SqlLinkStore>(DatabaseAddress::sqliteFile(path)); };
    }
    const QString url = m_cluster.createDatabase(lastDatabase());
    QString error;
    const auto address = parseDatabaseAddress(url, &error);
    if (!address) {
        return {};
    }
    return [address] { return std::make_unique<SqlLinkStore>(*address); };
}

void StoresTest::contract_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Scenario>("scenario");
    const std::pair<const char*, Scenario> scenarios[] = {
        {"lookups", Scenario::Lookups},
        {"same address same code", Scenario::Dedupe},
        {"code and address constraints", Scenario::Constraints},
        {"visits from two connections add up", Scenario::VisitsAddUp},
        {"eight connections, one empty database, one address", Scenario::SameTargetAtOnce},
        {"four overlapping batches at once", Scenario::BatchesAtOnce},
        {"failed when the database is gone", Scenario::Gone},
        {"api keys", Scenario::Keys},
    };
    for (const QString& kind : {u"sqlite"_s, u"postgres"_s}) {
        for (const auto& [name, scenario] : scenarios) {
            QTest::newRow(qPrintable(kind + u": "_s + QLatin1StringView(name))) << kind << scenario;
        }
    }
}

void StoresTest::contract()
{
    QFETCH(QString, kind);
    QFETCH(Scenario, scenario);
    const StoreFactory factory = factoryFor(kind);
    QVERIFY(factory);
    QRandomGenerator random(42);

    if (scenario == Scenario::SameTargetAtOnce) {
        // Nothing exists yet: every connection brings the schema up to date at the same moment,
        // then all ask for the same address.
        constexpr int Connections = 8;
        std::vector<ShortenOutcome> outcomes(Connections);
        onThreads(Connections, factory, [&](int i, LinkStore* store) {
            QRandomGenerator own(static_cast<quint32>(i));
            if (store) {
                outcomes[static_cast<size_t>(i)] = shortenIn(*store, 2, u"https://example.com/race"_s, 1, own);
            }
        });
        int created = 0;
        for (const ShortenOutcome& outcome : outcomes) {
            QCOMPARE(outcome.status, StoreStatus::Ok);
            QCOMPARE(outcome.link.code, outcomes.front().link.code);
            created += outcome.created ? 1 : 0;
        }
        QCOMPARE(created, 1);
        return;
    }
    if (scenario == Scenario::BatchesAtOnce) {
        // Each connection asks for the same addresses in its own order, one of them twice and one
        // already held: every address ends with one code, made by exactly one of them.
        constexpr int Connections = 4;
        constexpr int Addresses = 24;
        // Quotes, backslashes, braces and commas are what an array literal must escape.
        const auto address = [](int i) { return u"https://example.com/batch/%1?q=\"a\\b\",{c}'d'中"_s.arg(i); };
        {
            const std::unique_ptr<LinkStore> setup = factory();
            QVERIFY(setup->open());
            QCOMPARE(setup->insert({u"heldxx"_s, 0, address(0), 0, 0}).status, StoreStatus::Ok);
        }
        std::vector<QList<ShortenRequest>> asked(Connections);
        std::vector<QList<ShortenOutcome>> outcomes(Connections);
        for (int c = 0; c < Connections; ++c) {
            for (int i = 0; i < Addresses; ++i) {
                asked[size_t(c)].append({0, address((i * (2 * c + 1)) % Addresses)});
            }
            asked[size_t(c)].append({0, address(c + 1)});
        }
        onThreads(Connections, factory, [&](int c, LinkStore* store) {
            QRandomGenerator own(static_cast<quint32>(c));
            if (store) {
                outcomes[size_t(c)] = shortenAllIn(*store, asked[size_t(c)], 1, own);
            }
        });
        QHash<QString, QString> codeOf;
        QHash<QString, int> made;
        for (int c = 0; c < Connections; ++c) {
            QCOMPARE(outcomes[size_t(c)].size(), asked[size_t(c)].size());
            for (qsizetype i = 0; i < outcomes[size_t(c)].size(); ++i) {
                const ShortenOutcome& outcome = outcomes[size_t(c)].at(i);
                QCOMPARE(outcome.status, StoreStatus::Ok);
                QCOMPARE(outcome.link.target, asked[size_t(c)].at(i).target);
                QCOMPARE(codeOf.value(outcome.link.target, outcome.link.code), outcome.link.code);
                codeOf.insert(outcome.link.target, outcome.link.code);
                made[outcome.link.target] += outcome.created ? 1 : 0;
            }
        }
        QCOMPARE(codeOf.size(), Addresses);
        QCOMPARE(codeOf.value(address(0)), u"heldxx"_s);
        const std::unique_ptr<LinkStore> check = factory();
        QVERIFY(check->open());
        for (int i = 0; i < Addresses; ++i) {
            QCOMPARE(made.value(address(i)), i == 0 ? 0 : 1);
            // Stored as given, and found by the key the lookups compute.
            QCOMPARE(check->findByTarget(0, address(i)).link.code, codeOf.value(address(i)));
        }
        return;
    }
    if (scenario == Scenario::VisitsAddUp) {
        {
            const std::unique_ptr<LinkStore> setup = factory();
            QVERIFY(setup->open());
            QCOMPARE(setup->insert({u"visited"_s, 0, u"http://a.example/"_s, 0, 0}).status, StoreStatus::Ok);
            QCOMPARE(setup->insert({u"counted"_s, 0, u"http://b.example/"_s, 0, 0}).status, StoreStatus::Ok);
        }
        onThreads(2, factory, [](int, LinkStore* store) {
            for (int round = 0; round < 50 && store; ++round) {
                store->addVisits({{u"visited"_s, 1}, {u"counted"_s, 2}, {u"unknown"_s, 5}});
            }
        });
        const std::unique_ptr<LinkStore> check = factory();
        QVERIFY(check->open());
        QCOMPARE(check->findByCode(u"visited"_s).link.visits, 100);
        QCOMPARE(check->findByCode(u"counted"_s).link.visits, 200);
        return;
    }

    const std::unique_ptr<LinkStore> store = factory();
    QVERIFY2(store->open(), qPrintable(store->lastError()));
    switch (scenario) {
    case Scenario::Lookups: {
        // Far longer than a btree entry may be: found through the digest, compared in full.
        const QString longTarget = u"http://example.com/"_s + QString(8000, u'长');
        const StoredLink link {u"abcdef"_s, 3, u"http://example.com/中文?a=1&b='x'"_s, 1'700'000'000, 0};
        QCOMPARE(store->insert(link).status, StoreStatus::Ok);
        QCOMPARE(store->insert({u"longer"_s, 5, longTarget, 7, 0}).status, StoreStatus::Ok);
        const LookupResult byCode = store->findByCode(u"abcdef"_s);
        QCOMPARE(byCode.status, StoreStatus::Ok);
        QCOMPARE(byCode.link.target, link.target);
        QCOMPARE(byCode.link.type, 3);
        QCOMPARE(byCode.link.createdSecs, 1'700'000'000);
        QCOMPARE(byCode.link.visits, 0);
        QCOMPARE(store->findByCode(u"ABCDEF"_s).status, StoreStatus::Missing); // codes are case-sensitive
        QCOMPARE(store->findByTarget(3, link.target).link.code, u"abcdef"_s);
        QCOMPARE(store->findByTarget(2, link.target).status, StoreStatus::Missing);
        QCOMPARE(store->findByTarget(5, longTarget).link.code, u"longer"_s);
        QCOMPARE(store->findByTarget(5, longTarget.chopped(1)).status, StoreStatus::Missing);
        QCOMPARE(store->findByCode(u"longer"_s).link.target, longTarget);
        QVERIFY(store->isHealthy());
        break;
    }
    case Scenario::Dedupe: {
        const ShortenOutcome first = shortenIn(*store, 1, u"http://example.com/same"_s, 5, random);
        const ShortenOutcome again = shortenIn(*store, 1, u"http://example.com/same"_s, 6, random);
        const ShortenOutcome otherType = shortenIn(*store, 4, u"http://example.com/same"_s, 6, random);
        QCOMPARE(first.status, StoreStatus::Ok);
        QVERIFY(first.created);
        QVERIFY(!again.created);
        QCOMPARE(again.link.code, first.link.code);
        QCOMPARE(again.link.createdSecs, 5);
        QVERIFY(otherType.created);
        QVERIFY(otherType.link.code != first.link.code);
        break;
    }
    case Scenario::Constraints:
        QCOMPARE(store->insert({u"abcdef"_s, 0, u"http://a.example/"_s, 0, 0}).status, StoreStatus::Ok);
        QCOMPARE(store->insert({u"abcdef"_s, 0, u"http://b.example/"_s, 0, 0}).status, StoreStatus::CodeTaken);
        {
            // Both keys taken: the address decides, and its holder comes back.
            const InsertResult held = store->insert({u"abcdef"_s, 0, u"http://a.example/"_s, 9, 0});
            QCOMPARE(held.status, StoreStatus::TargetTaken);
            QCOMPARE(held.holder.code, u"abcdef"_s);
            QCOMPARE(store->insert({u"ghijkm"_s, 0, u"http://a.example/"_s, 0, 0}).holder.code, u"abcdef"_s);
        }
        QCOMPARE(store->insert({u"ghijkm"_s, 1, u"http://a.example/"_s, 0, 0}).status, StoreStatus::Ok);
        QCOMPARE(store->findByCode(u"abcdef"_s).link.target, u"http://a.example/"_s);
        {
            // Together: stored as given, a held address left out.
            const QString awkward = u"http://c.example/?q=\"a\\b\",{c}'d'中"_s;
            const auto stored = store->insertTogether(
                {{u"toget1"_s, 0, awkward, 0, 0}, {u"toget2"_s, 0, u"http://a.example/"_s, 0, 0}});
            QCOMPARE(stored.value_or(QList<bool> {}), (QList<bool> {true, false}));
            QCOMPARE(store->findByTarget(0, awkward).link.code, u"toget1"_s);
        }
        break;
    case Scenario::Gone: {
        QCOMPARE(store->insert({u"abcdef"_s, 0, u"http://a.example/"_s, 0, 0}).status, StoreStatus::Ok);
        if (kind == u"sqlite") {
            // The file cannot go away under an open handle; a store that cannot open is the case.
            SqlLinkStore nowhere(DatabaseAddress::sqliteFile(m_dir.filePath(u"missing/dir/links.sqlite"_s)));
            QVERIFY(!nowhere.open());
            QVERIFY(!nowhere.lastError().isEmpty());
            QCOMPARE(nowhere.findByCode(u"abcdef"_s).status, StoreStatus::Failed);
            QCOMPARE(nowhere.insert({u"abcdef"_s, 0, u"http://a.example/"_s, 0, 0}).status, StoreStatus::Failed);
            QCOMPARE(nowhere.addVisits({{u"abcdef"_s, 1}}), StoreStatus::Failed);
            QVERIFY(!nowhere.isHealthy());
            break;
        }
        QVERIFY(m_cluster.execute(u"postgres"_s,
            u"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '%1'"_s.arg(lastDatabase())));
        QCOMPARE(store->findByCode(u"abcdef"_s).status, StoreStatus::Failed);
        QVERIFY(store->isBroken());
        QCOMPARE(store->insert({u"other1"_s, 0, u"http://b.example/"_s, 0, 0}).status, StoreStatus::Failed);
        QCOMPARE(store->addVisits({{u"abcdef"_s, 1}}), StoreStatus::Failed);
        QVERIFY(!store->isHealthy());
        // Nothing listening: a clear failure that never repeats the password.
        QString error;
        const auto dead = parseDatabaseAddress(
            u"postgresql://postgres:sekret@127.0.0.1:%1/x?connect_timeout=2"_s.arg(m_cluster.port() == 1 ? 2 : 1),
            &error);
        QVERIFY(dead);
        SqlLinkStore unreachable(*dead);
        QVERIFY(!unreachable.open());
        QVERIFY(!unreachable.lastError().isEmpty());
        QVERIFY(!unreachable.lastError().contains(u"sekret"_s));
        break;
    }
    case Scenario::Keys: {
        const QByteArray hash(32, '\xab');
        const StoredKey key {u"deploy"_s, 1, u"nvx_abcdef"_s, hash, 1'700'000'000, 0, 1'900'000'000, 0};
        QCOMPARE(store->createKey(key), StoreStatus::Ok);
        QCOMPARE(store->createKey({u"admin"_s, 2, u"nvx_zzzzzz"_s, QByteArray(32, '\0'), 5, 0, 0, 0}), StoreStatus::Ok);
        QCOMPARE(store->createKey({u"deploy"_s, 0, u"nvx_other1"_s, QByteArray(32, '\1'), 6, 0, 0, 0}),
            StoreStatus::CodeTaken);
        QCOMPARE(store->createKey({u"again"_s, 0, u"nvx_other2"_s, hash, 6, 0, 0, 0}), StoreStatus::CodeTaken);
        const KeyLookup found = store->findKeyByHash(hash);
        QCOMPARE(found.status, StoreStatus::Ok);
        QCOMPARE(found.key.name, key.name);
        QCOMPARE(found.key.role, 1);
        QCOMPARE(found.key.prefix, key.prefix);
        QCOMPARE(found.key.hash, hash);
        QCOMPARE(found.key.createdSecs, key.createdSecs);
        QCOMPARE(found.key.expiresSecs, key.expiresSecs);
        QCOMPARE(found.key.lastUsedSecs + found.key.revokedSecs, 0);
        QByteArray near = hash;
        near[31] = '\xaa';
        QCOMPARE(store->findKeyByHash(near).status, StoreStatus::Missing);
        // A use is written once a minute at most.
        for (const auto& [at, noted] : {std::pair {100, 100}, {159, 100}, {160, 160}, {100, 160}}) {
            QCOMPARE(store->markKeyUsed(u"deploy"_s, at), StoreStatus::Ok);
            QCOMPARE(store->findKeyByHash(hash).key.lastUsedSecs, noted);
        }
        QCOMPARE(store->revokeKey(u"deploy"_s, 200), StoreStatus::Ok);
        QCOMPARE(store->revokeKey(u"deploy"_s, 300), StoreStatus::Ok);
        QCOMPARE(store->findKeyByHash(hash).key.revokedSecs, 200);
        QCOMPARE(store->revokeKey(u"nobody"_s, 300), StoreStatus::Missing);
        QCOMPARE(store->createKey({u"deploy"_s, 0, u"nvx_other3"_s, QByteArray(32, '\2'), 6, 0, 0, 0}),
            StoreStatus::CodeTaken);
        QStringList names;
        QCOMPARE(store->listKeys([&names](const StoredKey& listed) {
            names.append(listed.name + u'/' + QString::number(listed.revokedSecs));
            return true;
        }),
            StoreStatus::Ok);
        QCOMPARE(names, (QStringList {u"admin/0"_s, u"deploy/200"_s}));
        break;
    }
    case Scenario::VisitsAddUp:
    case Scenario::SameTargetAtOnce:
    case Scenario::BatchesAtOnce:
        break;
    }
}

void StoresTest::migrations_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("before"); // SQL run on an empty database before the store opens
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("linksAfter");
    // The schema the embedded store had before versions were recorded, with links in it.
    const QString previousRelease
        = u"CREATE TABLE links (code TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, target TEXT NOT NULL, "
          "created_at INTEGER NOT NULL, visits INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
          "CREATE UNIQUE INDEX links_by_target ON links(type, target);"
          "INSERT INTO links VALUES ('abcdef', 2, 'http://a.example/', 1700000000, 7);"
          "INSERT INTO links VALUES ('ghijkm', 3, 'http://b.example/', 1700000001, 0)"_s;
    const QString newer = u"CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, description TEXT NOT NULL, "
                          "applied_at BIGINT NOT NULL); INSERT INTO schema_migrations VALUES (99, 'future', 0)"_s;
    QTest::newRow("sqlite: new file") << u"sqlite"_s << QString() << true << 0;
    QTest::newRow("sqlite: file of the previous release, unchanged") << u"sqlite"_s << previousRelease << true << 2;
    QTest::newRow("sqlite: newer schema refused") << u"sqlite"_s << newer << false << 0;
    QTest::newRow("postgres: empty database") << u"postgres"_s << QString() << true << 0;
    QTest::newRow("postgres: newer schema refused") << u"postgres"_s << newer << false << 0;
}

void StoresTest::migrations()
{
    QFETCH(QString, kind);
    QFETCH(QString, before);
    QFETCH(bool, opens);
    QFETCH(int, linksAfter);
    const StoreFactory factory = factoryFor(kind);
    QVERIFY(factory);
    if (!before.isEmpty()) {
        if (kind == u"sqlite") {
            QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"before"_s);
            db.setDatabaseName(m_dir.filePath(lastDatabase() + u".sqlite"_s));
            QVERIFY(db.open());
            for (const QString& statement : before.split(u';')) {
                QVERIFY2(QSqlQuery(db).exec(statement), qPrintable(statement));
            }
            db.close();
            db = {};
            QSqlDatabase::removeDatabase(u"before"_s);
        } else {
            QVERIFY(m_cluster.execute(lastDatabase(), before));
        }
    }
    for (int opening = 0; opening < 2; ++opening) {
        const std::unique_ptr<LinkStore> store = factory();
        QCOMPARE(store->open(), opens);
        if (!opens) {
            QVERIFY2(store->lastError().contains(u"newer"_s), qPrintable(store->lastError()));
            return;
        }
        // Opening again applies nothing twice.
        QCOMPARE(schemaVersion(static_cast<SqlLinkStore*>(store.get())->connection()),
            migrationsFor(kind == u"sqlite" ? SqlDialect::Sqlite : SqlDialect::Postgres).constLast().version);
    }
    const std::unique_ptr<LinkStore> store = factory();
    QVERIFY(store->open());
    if (linksAfter > 0) {
        const LookupResult kept = store->findByCode(u"abcdef"_s);
        QCOMPARE(kept.link.target, u"http://a.example/"_s);
        QCOMPARE(kept.link.visits, 7);
        QCOMPARE(kept.link.createdSecs, 1'700'000'000);
        QCOMPARE(store->findByTarget(3, u"http://b.example/"_s).link.code, u"ghijkm"_s);
    }
    QCOMPARE(store->insert({u"newone"_s, 0, u"http://c.example/"_s, 0, 0}).status, StoreStatus::Ok);
}

void StoresTest::databaseAddresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("display");
    QTest::newRow("nothing: the embedded file")
        << QString() << true << QString() << -1 << QString() << QString() << u"sqlite:"_s;
    QTest::newRow("sqlite path") << u"sqlite:/var/lib/x.sqlite"_s << true << QString() << -1 << QString() << QString()
                                 << u"sqlite:/var/lib/x.sqlite"_s;
    QTest::newRow("full, password hidden")
        << u"postgresql://shortd:p%40ss@db.example:6432/links?sslmode=require"_s << true << u"db.example"_s << 6432
        << u"links"_s << u"sslmode=require;connect_timeout=5"_s << u"postgresql://shortd@db.example:6432/links"_s;
    QTest::newRow("socket directory") << u"postgresql:///links?host=/run/postgresql&connect_timeout=1"_s << true
                                      << u"/run/postgresql"_s << -1 << u"links"_s << u"connect_timeout=1"_s
                                      << u"postgresql:///links?host=/run/postgresql"_s;
    QTest::newRow("short scheme") << u"postgres://h/d"_s << true << u"h"_s << -1 << u"d"_s << u"connect_timeout=5"_s
                                  << u"postgresql://h/d"_s;
    QTest::newRow("no database") << u"postgresql://h:5432/"_s << false << QString() << -1 << QString() << QString()
                                 << QString();
    QTest::newRow("unknown parameter") << u"postgresql://h/d?password=x"_s << false << QString() << -1 << QString()
                                       << QString() << QString();
    QTest::newRow("option with a blank") << u"postgresql://h/d?application_name=a%20b"_s << false << QString() << -1
                                         << QString() << QString() << QString();
    QTest::newRow("other scheme") << u"mysql://h/d"_s << false << QString() << -1 << QString() << QString()
                                  << QString();
}

void StoresTest::databaseAddresses()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QString error;
    const auto address = parseDatabaseAddress(text, &error);
    QCOMPARE(address.has_value(), valid);
    if (!valid) {
        QVERIFY(!error.isEmpty());
        QVERIFY(!error.contains(u"p%40ss"_s) && !error.contains(u"p@ss"_s));
        return;
    }
    QTEST(address->host, "host");
    QTEST(address->port, "port");
    QTEST(address->database, "database");
    QTEST(address->connectOptions, "options");
    QTEST(address->display(), "display");
    if (address->isPostgres() && !address->user.isEmpty()) {
        QCOMPARE(address->password, u"p@ss"_s);
    }
}

void StoresTest::poolReconnects()
{
    const StoreFactory factory = factoryFor(u"postgres"_s);
    QVERIFY(factory);
    StorePool pool(factory, {2, 100, std::chrono::milliseconds(50)});
    const auto lookup = [&pool] {
        std::optional<StoreStatus> answer;
        pool.run<LookupResult>(
            [](LinkStore* store) {
                return store ? store->findByCode(u"abcdef"_s) : LookupResult {StoreStatus::Failed, {}};
            },
            [&answer](const LookupResult& found) { answer = found.status; });
        [[maybe_unused]] const bool answered = QTest::qWaitFor([&answer] { return answer.has_value(); }, 10'000);
        return answer.value_or(StoreStatus::Ok);
    };
    QCOMPARE(lookup(), StoreStatus::Missing);

    QVERIFY(m_cluster.execute(u"postgres"_s,
        u"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '%1'"_s.arg(lastDatabase())));
    // A worker fails on its dead connection (again if its first new one was caught by the same
    // termination), then opens a new one by itself: answers come back without a restart.
    int failures = 0;
    int answeredInARow = 0;
    for (int call = 0; call < 20 && answeredInARow < 4; ++call) {
        const StoreStatus status = lookup();
        QVERIFY(status == StoreStatus::Missing || status == StoreStatus::Failed);
        failures += status == StoreStatus::Failed ? 1 : 0;
        answeredInARow = status == StoreStatus::Missing ? answeredInARow + 1 : 0;
    }
    QCOMPARE(answeredInARow, 4);
    QVERIFY2(failures >= 1, qPrintable(QString::number(failures)));
}

void StoresTest::sqliteKeepsLinksAcrossReopen()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"links.sqlite"_s);
    {
        SqlLinkStore store(DatabaseAddress::sqliteFile(path), true);
        QVERIFY(store.open());
        for (int i = 0; i < 50; ++i) {
            QCOMPARE(store.insert({u"code%1xx"_s.arg(i), i % 6, u"http://example.com/%1"_s.arg(i), i, 0}).status,
                StoreStatus::Ok);
        }
        QVERIFY(QFileInfo::exists(path + u"-wal"_s)); // write-ahead logging
    }
    SqlLinkStore reopened(DatabaseAddress::sqliteFile(path));
    QVERIFY(reopened.open());
    for (int i = 0; i < 50; ++i) {
        const LookupResult found = reopened.findByCode(u"code%1xx"_s.arg(i));
        QCOMPARE(found.status, StoreStatus::Ok);
        QCOMPARE(found.link.target, u"http://example.com/%1"_s.arg(i));
    }
}

QTEST_GUILESS_MAIN(StoresTest)
#include "tst_stores.moc"
