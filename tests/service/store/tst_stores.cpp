#include "links/shortener.h"
#include "pgcluster.h"
#include "store/databaseaddress.h"
#include "store/migrations.h"
#include "store/sqllinkstore.h"
#include "store/storepool.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <array>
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
    ChosenCodes,
    LimitedVisits,
    LastVisitRace,
    Edits,
    PagingWhileAdding,
    Quarantine,
    LocalBlocks,
    ReportsAtOnce,
    Audit,
    AuditAtOnce,
};

using StoreFactory = std::function<std::unique_ptr<SqlLinkStore>()>;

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
            const std::unique_ptr<SqlLinkStore> store = factory();
            const bool opened = store->open();
            ready.arrive_and_wait();
            body(i, opened ? store.get() : nullptr);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}
// Every field of a link, so that a comparison names the one that differs.
QString describe(const StoredLink& l)
{
    QString text;
    QDebug(&text) << l.code << l.type << l.target << l.createdSecs << l.visits << int(l.state) << l.reason
                  << l.changedSecs << l.chosen << l.expiresSecs << l.maxVisits << l.title << l.tags << l.owner
                  << l.disabledBy << l.takedown << l.quarantine.list << l.quarantine.entry << l.quarantine.atSecs;
    return text;
}

// A link with every field set, as an import or the API would store it.
StoredLink owned(const QString& code, const QString& target, qint64 createdSecs)
{
    StoredLink link {code, 1, target, createdSecs, 0, LinkState::Active, {}, 0, true, 2'000'000'000, 12,
        u"Spring \"sale\" 春"_s, {u"promo"_s, u"a\"b,c"_s, u"中文"_s}, u"deploy"_s};
    return link;
}

QStringList codesOf(SqlLinkStore& store, const LinkQuery& query)
{
    QStringList codes;
    const StoreStatus status = store.listLinks(query, [&codes](const StoredLink& link) {
        codes.append(link.code);
        return true;
    });
    return status == StoreStatus::Ok ? codes : QStringList {u"(failed)"_s};
}

QList<AuditRecord> auditOf(SqlLinkStore& store)
{
    QList<AuditRecord> records;
    const StoreStatus status = store.listAudit({}, [&records](const AuditRecord& record) {
        records.append(record);
        return true;
    });
    return status == StoreStatus::Ok ? records : QList<AuditRecord> {};
}

// Where the chain first breaks, as the operator's verify names it; "" when it holds.
QString auditBreakOf(SqlLinkStore& store)
{
    const QList<AuditRecord> records = auditOf(store);
    if (records.isEmpty()) {
        return u"(empty)"_s;
    }
    const std::optional<AuditBreak> broken = firstAuditBreak(records);
    return broken ? QString::number(broken->id) + u' ' + broken->why : QString();
}

bool execAll(const QSqlDatabase& db, const QStringList& statements)
{
    QSqlQuery query(db);
    for (const QString& sql : statements) {
        if (!query.exec(sql)) {
            qWarning() << sql << query.lastError().text();
            return false;
        }
    }
    return true;
}

} // namespace

Q_DECLARE_METATYPE(Scenario)
Q_DECLARE_METATYPE(StateFilter)

// The contract every store keeps, one table run against the embedded store and PostgreSQL, and
// the parts around the stores: migrations, the worker pool, the cache.
class StoresTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void contract_data();
    void contract();
    void listing_data();
    void listing();
    void migrations_data();
    void migrations();
    void databaseAddresses_data();
    void databaseAddresses();
    void poolReconnects();
    void sqliteKeepsLinksAcrossReopen();

private:
    void ownedLinks(Scenario scenario, SqlLinkStore* store, QRandomGenerator& random);
    void auditLog(SqlLinkStore* store);
    void auditAtOnce(const StoreFactory& factory);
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
        {"chosen codes", Scenario::ChosenCodes},
        {"visits up to a limit and an end", Scenario::LimitedVisits},
        {"two connections racing for the last visits", Scenario::LastVisitRace},
        {"edits", Scenario::Edits},
        {"paging while links are added", Scenario::PagingWhileAdding},
        {"quarantine and release", Scenario::Quarantine},
        {"local blocklist", Scenario::LocalBlocks},
        {"one address reporting on twelve connections at once", Scenario::ReportsAtOnce},
        {"audit records, tampering and retention", Scenario::Audit},
        {"four connections appending to one audit chain", Scenario::AuditAtOnce},
    };
    for (const QString& kind : {u"sqlite"_s, u"postgres"_s}) {
        for (const auto& [name, scenario] : scenarios) {
            QTest::newRow(qPrintable(kind + u": "_s + QLatin1StringView(name))) << kind << scenario;
        }
    }
}

// One row a scenario, each run on both stores: the scenarios are one table, held in one function.
// NOLINTNEXTLINE(readability-function-size)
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
        onThreads(Connections, factory, [&](int i, SqlLinkStore* store) {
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
            const std::unique_ptr<SqlLinkStore> setup = factory();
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
        onThreads(Connections, factory, [&](int c, SqlLinkStore* store) {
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
        const std::unique_ptr<SqlLinkStore> check = factory();
        QVERIFY(check->open());
        for (int i = 0; i < Addresses; ++i) {
            QCOMPARE(made.value(address(i)), i == 0 ? 0 : 1);
            // Stored as given, and found by the key the lookups compute.
            QCOMPARE(check->findByTarget(0, address(i)).link.code, codeOf.value(address(i)));
        }
        return;
    }
    if (scenario == Scenario::LastVisitRace) {
        // Two connections (two instances) take visits as fast as they can: the limit is decided by
        // the database, so exactly that many are granted between them.
        constexpr int Limit = 25;
        constexpr int Tries = 20;
        {
            const std::unique_ptr<SqlLinkStore> setup = factory();
            QVERIFY(setup->open());
            StoredLink link {u"scarce"_s, 0, u"http://scarce.example/"_s, 0, 0};
            link.maxVisits = Limit;
            QCOMPARE(setup->insert(link).status, StoreStatus::Ok);
        }
        std::array<std::array<int, 4>, 2> outcomes {};
        onThreads(2, factory, [&](int c, SqlLinkStore* store) {
            for (int i = 0; i < Tries && store; ++i) {
                ++outcomes[size_t(c)][size_t(store->takeVisit(u"scarce"_s, 1))];
            }
        });
        const auto count
            = [&outcomes](VisitGrant grant) { return outcomes[0][size_t(grant)] + outcomes[1][size_t(grant)]; };
        QCOMPARE(count(VisitGrant::Granted), Limit);
        QCOMPARE(count(VisitGrant::Exhausted), 2 * Tries - Limit);
        const std::unique_ptr<SqlLinkStore> check = factory();
        QVERIFY(check->open());
        QCOMPARE(check->findByCode(u"scarce"_s).link.visits, Limit);
        return;
    }
    if (scenario == Scenario::ReportsAtOnce) {
        // One address reports eight links and another one link four times, all at once: five an
        // hour and one a link, however the connections interleave.
        QMap<ReportAdmission::Outcome, int> outcomes;
        QMutex counted;
        onThreads(12, factory, [&](int i, SqlLinkStore* store) {
            const bool spread = i < 8;
            const ReportAdmission admitted = store
                ? store->addReport({0, spread ? u"rep%1"_s.arg(i) : u"same01"_s, u"spam"_s, {},
                                       spread ? u"198.51.100.1"_s : u"198.51.100.2"_s, 1000 + i},
                    {})
                : ReportAdmission {};
            const QMutexLocker lock(&counted);
            ++outcomes[admitted.outcome];
        });
        using Outcome = ReportAdmission::Outcome;
        QCOMPARE(outcomes,
            (QMap<Outcome, int> {{Outcome::Added, 6}, {Outcome::HourlyLimit, 3}, {Outcome::AlreadyReported, 3}}));
        // Dismissed by id, then by link: the link its reports quarantined is active again.
        const std::unique_ptr<SqlLinkStore> store = factory();
        QVERIFY(store->open());
        QCOMPARE(store->insert({u"same01"_s, 0, u"http://r.example/"_s, 10, 0}).status, StoreStatus::Ok);
        QCOMPARE(store->quarantine(u"same01"_s, ReportsList.toString(), u"1 report"_s, 20), StoreStatus::Ok);
        const std::optional<ReportGroupPage> first = store->openReports({}, 5);
        QVERIFY(first && first->reports.size() == 5 && !first->nextAfter.isEmpty());
        const std::optional<ReportGroupPage> rest = store->openReports(first->nextAfter, 5);
        QVERIFY(rest && rest->reports.size() == 1 && rest->nextAfter.isEmpty());
        const QString byId = QString::number(first->reports.constFirst().id);
        QCOMPARE(store->dismissReports(byId, u"shell:root"_s, 30).value_or(ReportDismissal {}).dismissed, 1);
        const std::optional<ReportDismissal> bySame = store->dismissReports(u"same01"_s, u"shell:root"_s, 30);
        QVERIFY(bySame && bySame->dismissed == 1 && bySame->released);
        QCOMPARE(store->findByCode(u"same01"_s).link.state, LinkState::Active);
        QCOMPARE(
            store->dismissReports(u"same01"_s, u"shell:root"_s, 31).value_or(ReportDismissal {1, {}, false}).dismissed,
            0);
        // However many addresses report a link, a page shows its first reports and counts them all.
        for (int i = 0; i <= ReportsShownALink; ++i) {
            const QString from = u"203.0.113.%1"_s.arg(i);
            QCOMPARE(store->addReport({0, u"many01"_s, u"spam"_s, {}, from, 40}, {}).outcome, Outcome::Added);
        }
        const std::optional<ReportGroupPage> many = store->openReports(u"many00"_s, 1);
        QVERIFY(many && many->reports.size() == ReportsShownALink);
        QCOMPARE(many->open.value(u"many01"_s), ReportsShownALink + 1);
        return;
    }
    if (scenario == Scenario::AuditAtOnce) {
        auditAtOnce(factory);
        return;
    }
    if (scenario == Scenario::VisitsAddUp) {
        {
            const std::unique_ptr<SqlLinkStore> setup = factory();
            QVERIFY(setup->open());
            QCOMPARE(setup->insert({u"visited"_s, 0, u"http://a.example/"_s, 0, 0}).status, StoreStatus::Ok);
            QCOMPARE(setup->insert({u"counted"_s, 0, u"http://b.example/"_s, 0, 0}).status, StoreStatus::Ok);
        }
        onThreads(2, factory, [](int, SqlLinkStore* store) {
            for (int round = 0; round < 50 && store; ++round) {
                store->addVisits({{u"visited"_s, 1}, {u"counted"_s, 2}, {u"unknown"_s, 5}});
            }
        });
        const std::unique_ptr<SqlLinkStore> check = factory();
        QVERIFY(check->open());
        QCOMPARE(check->findByCode(u"visited"_s).link.visits, 100);
        QCOMPARE(check->findByCode(u"counted"_s).link.visits, 200);
        return;
    }

    const std::unique_ptr<SqlLinkStore> store = factory();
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
        QCOMPARE(store->createKey(key, u"shell:root"_s), StoreStatus::Ok);
        QCOMPARE(store->createKey({u"admin"_s, 2, u"nvx_zzzzzz"_s, QByteArray(32, '\0'), 5, 0, 0, 0}, u"shell:root"_s),
            StoreStatus::Ok);
        QCOMPARE(store->createKey({u"deploy"_s, 0, u"nvx_other1"_s, QByteArray(32, '\1'), 6, 0, 0, 0}, u"shell:root"_s),
            StoreStatus::CodeTaken);
        QCOMPARE(store->createKey({u"again"_s, 0, u"nvx_other2"_s, hash, 6, 0, 0, 0}, u"shell:root"_s),
            StoreStatus::CodeTaken);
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
        QCOMPARE(store->revokeKey(u"deploy"_s, u"shell:root"_s, 200), StoreStatus::Ok);
        QCOMPARE(store->revokeKey(u"deploy"_s, u"shell:root"_s, 300), StoreStatus::Ok);
        QCOMPARE(store->findKeyByHash(hash).key.revokedSecs, 200);
        QCOMPARE(store->revokeKey(u"nobody"_s, u"shell:root"_s, 300), StoreStatus::Missing);
        QCOMPARE(store->createKey({u"deploy"_s, 0, u"nvx_other3"_s, QByteArray(32, '\2'), 6, 0, 0, 0}, u"shell:root"_s),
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
    case Scenario::ChosenCodes:
    case Scenario::LimitedVisits:
    case Scenario::Edits:
    case Scenario::PagingWhileAdding:
        ownedLinks(scenario, store.get(), random);
        break;
    case Scenario::Quarantine: {
        for (const QString& code : {u"live01"_s, u"off001"_s, u"gone01"_s}) {
            QCOMPARE(store->insert({code, 0, u"http://q.example/"_s + code, 10, 0}).status, StoreStatus::Ok);
        }
        const LinkActor operatorActor = shellActor(u"root"_s);
        QCOMPARE(store->setState(u"off001"_s, LinkState::Disabled, u"spam"_s, operatorActor, 20), StoreStatus::Ok);
        QCOMPARE(store->setState(u"gone01"_s, LinkState::Deleted, {}, operatorActor, 20), StoreStatus::Ok);
        // In order: only an active link is quarantined, and a release exempts it from that entry only.
        const struct {
            const char* step;
            QString code, list, entry;
            StoreStatus status;
            LinkState after;
        } steps[] {
            {"disabled stays", u"off001"_s, u"feed"_s, u"q.example"_s, StoreStatus::Missing, LinkState::Disabled},
            {"deleted stays", u"gone01"_s, u"feed"_s, u"q.example"_s, StoreStatus::Missing, LinkState::Deleted},
            {"no such code", u"nobody"_s, u"feed"_s, u"q.example"_s, StoreStatus::Missing, LinkState::Active},
            {"active", u"live01"_s, u"feed"_s, u"q.example"_s, StoreStatus::Ok, LinkState::Quarantined},
            {"not twice", u"live01"_s, u"other"_s, u"q.example"_s, StoreStatus::Missing, LinkState::Quarantined},
            {"release", u"live01"_s, {}, {}, StoreStatus::Ok, LinkState::Active},
            {"release twice", u"live01"_s, {}, {}, StoreStatus::Missing, LinkState::Active},
            {"release a disabled link", u"off001"_s, {}, {}, StoreStatus::Missing, LinkState::Disabled},
            {"exempt entry", u"live01"_s, u"feed"_s, u"q.example"_s, StoreStatus::Missing, LinkState::Active},
            {"same entry, other list", u"live01"_s, u"other"_s, u"q.example"_s, StoreStatus::Ok,
                LinkState::Quarantined},
        };
        for (const auto& step : steps) {
            const StoreStatus status = step.list.isEmpty() ? store->release(step.code, operatorActor, 40)
                                                           : store->quarantine(step.code, step.list, step.entry, 30);
            QVERIFY2(status == step.status, step.step);
            if (step.code != u"nobody") {
                QVERIFY2(store->findByCode(step.code).link.state == step.after, step.step);
            }
        }
        StoredLink expected {u"live01"_s, 0, u"http://q.example/live01"_s, 10, 0, LinkState::Quarantined, {}, 30};
        expected.quarantine = {u"other"_s, u"q.example"_s, 30};
        QCOMPARE(describe(store->findByCode(u"live01"_s).link), describe(expected));
        LinkQuery quarantined;
        quarantined.state = StateFilter::Quarantined;
        QCOMPARE(codesOf(*store, quarantined), QStringList {u"live01"_s});
        LinkStats totals;
        QList<StoredLink> top;
        QCOMPARE(store->stats(5, &totals, &top), StoreStatus::Ok);
        QCOMPARE(totals.active + totals.disabled + totals.deleted, 2); // neither active nor taken down
        // The evidence survives an export and an import.
        expected.code = u"again1"_s;
        expected.target = u"http://q.example/again1"_s;
        QCOMPARE(store->restoreLink(expected), StoreStatus::Ok);
        QCOMPARE(describe(store->findByCode(expected.code).link), describe(expected));
        break;
    }
    case Scenario::LocalBlocks: {
        // In order: an entry once, the first reason kept, removal once; the version moves with each.
        const struct {
            const char* step;
            QString entry; // empty: remove removed
            QString removed;
            StoreStatus status;
            qint64 count;
        } steps[] {
            {"address", u"http://evil.example/x"_s, {}, StoreStatus::Ok, 1},
            {"host", u"evil.example"_s, {}, StoreStatus::Ok, 2},
            {"same address again", u"http://evil.example/x"_s, {}, StoreStatus::CodeTaken, 2},
            {"remove host", {}, u"evil.example"_s, StoreStatus::Ok, 1},
            {"remove it twice", {}, u"evil.example"_s, StoreStatus::Missing, 1},
            {"case is kept apart", {}, u"HTTP://evil.example/x"_s, StoreStatus::Missing, 1},
        };
        qint64 at = 100;
        for (const auto& step : steps) {
            const LocalBlock::Kind blockKind
                = step.entry.contains(u"://") ? LocalBlock::Kind::Address : LocalBlock::Kind::Host;
            const StoreStatus status = step.entry.isEmpty() ? store->removeBlock(step.removed, u"shell:root"_s, 0)
                                                            : store->addBlock({step.entry, blockKind, u"shell:root"_s,
                                                                u"phishing "_s + QLatin1StringView(step.step), ++at});
            QVERIFY2(status == step.status, step.step);
            QVERIFY2(store->blocksVersion().value_or(LocalBlocksVersion {-1, 0}).count == step.count, step.step);
        }
        const std::optional<QList<LocalBlock>> blocks = store->listBlocks();
        QVERIFY(blocks && blocks->size() == 1);
        const LocalBlock& kept = blocks->first();
        QCOMPARE(QStringList({kept.entry, localBlockKindName(kept.kind), kept.addedBy, kept.reason}),
            QStringList({u"http://evil.example/x"_s, u"address"_s, u"shell:root"_s, u"phishing address"_s}));
        QCOMPARE(kept.addedSecs, 101);
        break;
    }
    case Scenario::Audit:
        auditLog(store.get());
        break;
    case Scenario::VisitsAddUp:
    case Scenario::SameTargetAtOnce:
    case Scenario::BatchesAtOnce:
    case Scenario::LastVisitRace:
    case Scenario::ReportsAtOnce:
    case Scenario::AuditAtOnce:
        break;
    }
}

// Connections appending at once still write one chain: none reads the same last record as another.
void StoresTest::auditAtOnce(const StoreFactory& factory)
{
    constexpr int Connections = 4;
    constexpr int Rounds = 15;
    onThreads(Connections, factory, [&](int i, SqlLinkStore* store) {
        const QString code = u"race%1"_s.arg(i);
        if (!store || store->insert({code, 0, u"http://race.example/"_s + code, 0, 0}).status != StoreStatus::Ok) {
            return;
        }
        for (int round = 0; round < Rounds; ++round) {
            for (const LinkState state : {LinkState::Disabled, LinkState::Active}) {
                while (store->setState(code, state, u"r"_s, shellActor(u"root"_s), round) == StoreStatus::Failed
                    && store->lastFailureIsTransient()) { }
            }
        }
    });
    const std::unique_ptr<SqlLinkStore> check = factory();
    QVERIFY(check->open());
    QCOMPARE(auditOf(*check).size(), Connections * Rounds * 2);
    QCOMPARE(auditBreakOf(*check), QString());
}

// Each actor's change to the record written beside it; then the chain against rows changed,
// removed and slipped in straight in the database, and pruned from the front.
void StoresTest::auditLog(SqlLinkStore* store)
{
    for (const QString& code : {u"aud001"_s, u"aud002"_s}) {
        QCOMPARE(store->insert({code, 0, u"http://audit.example/"_s + code, 10, 0}).status, StoreStatus::Ok);
    }
    LinkActor console = keyActor(u"ops"_s, true);
    console.console = true;
    LinkPatch retitle;
    retitle.title = u"新标题"_s;
    retitle.actor = console;
    const struct {
        const char* step;
        std::function<StoreStatus(qint64)> change;
        QStringList record; // actor, action, subject, before, after
    } steps[] {
        {"a creator's key disables",
            [&](qint64 at) {
                return store->setState(u"aud001"_s, LinkState::Disabled, u"spam"_s, keyActor(u"alice"_s, false), at);
            },
            {u"key:alice"_s, u"link.disabled"_s, u"aud001"_s, uR"({"reason":"","state":"active"})"_s,
                uR"({"reason":"spam","state":"disabled"})"_s}},
        {"the console edits", [&](qint64 at) { return store->updateLink(u"aud002"_s, retitle, at).status; },
            {u"console:ops"_s, u"link.edited"_s, u"aud002"_s, uR"({"title":""})"_s, uR"({"title":"新标题"})"_s}},
        {"the shell enables",
            [&](qint64 at) { return store->setState(u"aud001"_s, LinkState::Active, {}, shellActor(u"root"_s), at); },
            {u"shell:root"_s, u"link.enabled"_s, u"aud001"_s, uR"({"reason":"spam","state":"disabled"})"_s,
                uR"({"reason":"","state":"active"})"_s}},
        {"a blocklist quarantines",
            [&](qint64 at) { return store->quarantine(u"aud001"_s, u"feed"_s, u"audit.example"_s, at); },
            {u"system:blocklist:feed"_s, u"link.quarantined"_s, u"aud001"_s, uR"({"state":"active"})"_s,
                uR"({"entry":"audit.example","quarantine":"feed","state":"quarantined"})"_s}},
        {"the console releases", [&](qint64 at) { return store->release(u"aud001"_s, console, at); },
            {u"console:ops"_s, u"link.released"_s, u"aud001"_s, uR"({"quarantine":"feed","state":"quarantined"})"_s,
                uR"({"quarantine":"","state":"active"})"_s}},
        {"reports quarantine", [&](qint64 at) { return store->quarantine(u"aud002"_s, u"reports"_s, u"3"_s, at); },
            {u"system:reports"_s, u"link.quarantined"_s, u"aud002"_s, uR"({"state":"active"})"_s,
                uR"({"entry":"3","quarantine":"reports","state":"quarantined"})"_s}},
        {"a key creates a link",
            [&](qint64 at) {
                StoredLink made {u"aud003"_s, 0, u"http://audit.example/3"_s, at, 0};
                made.owner = u"alice"_s;
                return store->insert(made).status;
            },
            {u"key:alice"_s, u"link.created"_s, u"aud003"_s, {}, uR"({"type":0,"url":"http://audit.example/3"})"_s}},
        {"the shell creates a key",
            [&](qint64 at) {
                return store->createKey(
                    {u"audkey"_s, 1, u"nvx_audit1"_s, QByteArray(32, '\7'), at, 0, 0, 0}, u"shell:root"_s);
            },
            {u"shell:root"_s, u"key.created"_s, u"audkey"_s, {}, uR"({"prefix":"nvx_audit1","role":1})"_s}},
        {"the console revokes it", [&](qint64 at) { return store->revokeKey(u"audkey"_s, u"console:ops"_s, at); },
            {u"console:ops"_s, u"key.revoked"_s, u"audkey"_s, uR"({"revokedAt":null})"_s, uR"({"revokedAt":109})"_s}},
        {"an admin key blocks a host",
            [&](qint64 at) {
                return store->addBlock({u"audit.example"_s, LocalBlock::Kind::Host, u"key:alice"_s, u"phish"_s, at});
            },
            {u"key:alice"_s, u"block.added"_s, u"audit.example"_s, {}, uR"({"kind":"host","reason":"phish"})"_s}},
        {"the shell unblocks it",
            [&](qint64 at) { return store->removeBlock(u"audit.example"_s, u"shell:root"_s, at); },
            {u"shell:root"_s, u"block.removed"_s, u"audit.example"_s, {}, {}}},
        {"the console dismisses a report",
            [&](qint64 at) {
                store->addReport({0, u"aud001"_s, u"spam"_s, {}, u"203.0.113.9"_s, at}, {});
                const std::optional<ReportDismissal> done = store->dismissReports(u"aud001"_s, u"console:ops"_s, at);
                return done && done->dismissed == 1 ? StoreStatus::Ok : StoreStatus::Failed;
            },
            {u"console:ops"_s, u"report.dismissed"_s, u"aud001"_s, {}, uR"({"dismissed":1,"released":false})"_s}},
        {"the shell deletes",
            [&](qint64 at) { return store->setState(u"aud002"_s, LinkState::Deleted, {}, shellActor(u"root"_s), at); },
            {u"shell:root"_s, u"link.deleted"_s, u"aud002"_s, uR"({"state":"quarantined"})"_s,
                uR"({"state":"deleted"})"_s}},
    };
    qint64 at = 100;
    for (const auto& step : steps) {
        QVERIFY2(step.change(++at) == StoreStatus::Ok, step.step);
        const QList<AuditRecord> records = auditOf(*store);
        QVERIFY2(!records.isEmpty() && records.constLast().atSecs == at, step.step);
        QCOMPARE(records.size(), at - 100);
        const AuditRecord& last = records.constLast();
        QCOMPARE(QStringList({last.actor, last.action, last.subject, last.before, last.after}), step.record);
    }
    const auto countOf = [&](const AuditQuery& query) {
        qsizetype count = 0;
        return store->listAudit(query, [&count](const AuditRecord&) { return ++count > 0; }) == StoreStatus::Ok ? count
                                                                                                                : -1;
    };
    QCOMPARE(countOf({0, 0, u"aud001"_s, u"console:ops"_s}), 2); // released, reports dismissed
    QCOMPARE(countOf({3, 110, {}, {}, 1}), 1); // after record 3, from 110 on, one at most
    // A refused change, or one that changes nothing, leaves no record; nor does an anonymous link.
    QCOMPARE(store->insert({u"anon01"_s, 0, u"http://audit.example/anon"_s, 200, 0}).status, StoreStatus::Ok);
    QCOMPARE(store->release(u"aud002"_s, console, 200), StoreStatus::Missing);
    QCOMPARE(store->revokeKey(u"audkey"_s, u"shell:root"_s, 200), StoreStatus::Ok);
    QCOMPARE(store->removeBlock(u"audit.example"_s, u"shell:root"_s, 200), StoreStatus::Missing);
    QCOMPARE(auditOf(*store).size(), qsizetype(std::size(steps)));
    QCOMPARE(auditBreakOf(*store), QString());

    const QList<AuditRecord> kept = auditOf(*store);
    AuditRecord slipped = kept.at(2);
    slipped.id = 3;
    slipped.actor = u"key:mallory"_s;
    slipped.prevHash = kept.at(1).hash;
    slipped.hash = auditHash(slipped);
    const struct {
        const char* tamper;
        QStringList sql;
        QString broken;
    } tampers[] {
        {"a record's fields changed", {u"UPDATE audit_log SET actor = 'shell:nobody' WHERE id = 3"_s},
            u"3 its content was changed"_s},
        {"changed with its hash recomputed",
            {u"UPDATE audit_log SET actor = 'key:mallory', hash = '%1' WHERE id = 3"_s.arg(slipped.hash)},
            u"4 it does not follow record 3: a record was inserted, or that one rewritten"_s},
        {"a record removed", {u"DELETE FROM audit_log WHERE id = 3"_s}, u"4 records 3 to 3 before it were removed"_s},
        {"a record inserted",
            {u"UPDATE audit_log SET id = id + 100 WHERE id >= 3"_s,
                u"UPDATE audit_log SET id = id - 99 WHERE id >= 100"_s,
                u"INSERT INTO audit_log VALUES(3, %1, '%2', '%3', '%4', '%5', '%6', '%7', '%8')"_s.arg(slipped.atSecs)
                    .arg(slipped.actor, slipped.action, slipped.subject, slipped.before, slipped.after,
                        slipped.prevHash, slipped.hash)},
            u"4 it does not follow record 3: a record was inserted, or that one rewritten"_s},
    };
    QSqlDatabase db = store->connection();
    for (const auto& tamper : tampers) {
        QVERIFY(db.transaction());
        QVERIFY2(execAll(db, tamper.sql), tamper.tamper);
        const QString found = auditBreakOf(*store);
        QVERIFY(db.rollback());
        QVERIFY2(found == tamper.broken, qPrintable(QLatin1StringView(tamper.tamper) + u": "_s + found));
    }
    QCOMPARE(auditBreakOf(*store), QString());

    // Retention removes whole records from the front; the rest, and what follows, still chain.
    QCOMPARE(store->pruneAudit(104), StoreStatus::Ok);
    QCOMPARE(auditOf(*store).constFirst().id, 4);
    QCOMPARE(store->appendAudit({u"shell:root"_s, u"key.revoked"_s, u"old"_s, {}, {}}, 300), StoreStatus::Ok);
    QCOMPARE(auditBreakOf(*store), QString());
    // Past every record, the last one stays for the next to chain to.
    QCOMPARE(store->pruneAudit(1000), StoreStatus::Ok);
    QCOMPARE(auditOf(*store).size(), 1);
    QCOMPARE(auditOf(*store).constFirst().id, 14);
}

// Links people own: chosen codes, ends, visit limits, edits and paged listings.
void StoresTest::ownedLinks(Scenario scenario, SqlLinkStore* store, QRandomGenerator& random)
{
    const QString address = u"http://a.example/"_s;
    QCOMPARE(store->insert({u"gone01"_s, 0, u"http://gone.example/"_s, 0, 0}).status, StoreStatus::Ok);
    QCOMPARE(store->setState(u"gone01"_s, LinkState::Deleted, QString(), shellActor(u"root"_s), 5), StoreStatus::Ok);
    switch (scenario) {
    case Scenario::ChosenCodes: {
        QCOMPARE(store->insert({u"autoaa"_s, 1, address, 0, 0}).status, StoreStatus::Ok);
        // A chosen code takes a held address too, and never holds it.
        const StoredLink mine = owned(u"my-sale_2"_s, address, 10);
        QCOMPARE(store->insert(mine).status, StoreStatus::Ok);
        QCOMPARE(store->findByTarget(1, address).link.code, u"autoaa"_s);
        QCOMPARE(describe(store->findByCode(mine.code).link), describe(mine));
        // An address only a chosen code has is not held: the shortener makes an automatic link.
        QCOMPARE(store->insert(owned(u"only-mine"_s, u"http://b.example/"_s, 10)).status, StoreStatus::Ok);
        QCOMPARE(store->findByTarget(1, u"http://b.example/"_s).status, StoreStatus::Missing);
        const ShortenOutcome automatic = shortenIn(*store, 1, u"http://b.example/"_s, 11, random);
        QVERIFY(automatic.created && automatic.link.code != u"only-mine"_s);
        // A code in use in any state is taken, for a chosen link or an automatic one; never the address.
        for (const QString& code : {u"autoaa"_s, u"my-sale_2"_s, u"gone01"_s}) {
            QCOMPARE(store->insert(owned(code, address, 12)).status, StoreStatus::CodeTaken);
            QCOMPARE(store->insert(owned(code, u"http://new.example/"_s, 12)).status, StoreStatus::CodeTaken);
        }
        QCOMPARE(store->insert({u"my-sale_2"_s, 0, u"http://d.example/"_s, 0, 0}).status, StoreStatus::CodeTaken);
        StoredLink restored = owned(u"restored"_s, address, 20);
        restored.visits = 4;
        restored.state = LinkState::Disabled;
        restored.reason = u"spam"_s;
        restored.changedSecs = 21;
        restored.disabledBy = u"shell:ops"_s;
        restored.takedown = true;
        QCOMPARE(store->restoreLink(restored), StoreStatus::Ok);
        QCOMPARE(store->restoreLink(restored), StoreStatus::CodeTaken);
        QCOMPARE(describe(store->findByCode(u"restored"_s).link), describe(restored));
        break;
    }
    case Scenario::LimitedVisits: {
        const struct {
            QString code;
            qint64 expires;
            qint64 maxVisits;
            LinkState state;
        } links[] {{u"three"_s, 0, 3, LinkState::Active}, {u"ending"_s, 100, 0, LinkState::Active},
            {u"both"_s, 100, 1, LinkState::Active}, {u"plain1"_s, 0, 0, LinkState::Active},
            {u"disabled"_s, 0, 3, LinkState::Disabled}, {u"deleted"_s, 0, 3, LinkState::Deleted}};
        for (const auto& made : links) {
            StoredLink link {made.code, 0, u"http://limited.example/"_s + made.code, 0, 0, made.state};
            link.expiresSecs = made.expires;
            link.maxVisits = made.maxVisits;
            QCOMPARE(store->restoreLink(link), StoreStatus::Ok);
        }
        // Each step: a visit at a moment, what it is granted, and the visits counted after it.
        const struct {
            QString code;
            qint64 at;
            VisitGrant grant;
            qint64 visitsAfter;
        } steps[] = {
            {u"three"_s, 1, VisitGrant::Granted, 1},
            {u"three"_s, 1, VisitGrant::Granted, 2},
            {u"three"_s, 1, VisitGrant::Granted, 3},
            {u"three"_s, 1, VisitGrant::Exhausted, 3},
            {u"ending"_s, 99, VisitGrant::Granted, 1},
            {u"ending"_s, 100, VisitGrant::Exhausted, 1}, // the end itself is past
            {u"both"_s, 100, VisitGrant::Exhausted, 0},
            {u"both"_s, 99, VisitGrant::Granted, 1},
            {u"both"_s, 99, VisitGrant::Exhausted, 1},
            {u"plain1"_s, 5, VisitGrant::Granted, 1}, // no limit: counted all the same
            {u"disabled"_s, 1, VisitGrant::Exhausted, 0},
            {u"deleted"_s, 1, VisitGrant::Exhausted, 0},
            {u"nothere"_s, 1, VisitGrant::Missing, 0},
        };
        for (const auto& step : steps) {
            const QByteArray where = (step.code + u" at "_s + QString::number(step.at)).toUtf8();
            QVERIFY2(store->takeVisit(step.code, step.at) == step.grant, where.constData());
            QVERIFY2(store->findByCode(step.code).link.visits == step.visitsAfter, where.constData());
        }
        // A raised limit gives visits again.
        LinkPatch raise;
        raise.maxVisits = 4;
        QCOMPARE(store->updateLink(u"three"_s, raise, 2).status, StoreStatus::Ok);
        QCOMPARE(store->takeVisit(u"three"_s, 2), VisitGrant::Granted);
        QCOMPARE(store->takeVisit(u"three"_s, 2), VisitGrant::Exhausted);
        break;
    }
    case Scenario::Edits: {
        // Each patch applies to the link as the one before left it.
        StoredLink expected = owned(u"edited"_s, address, 10);
        QCOMPARE(store->insert(expected).status, StoreStatus::Ok);
        const auto edit = [&](const LinkPatch& patch, qint64 at) {
            QCOMPARE(describe(store->updateLink(expected.code, patch, at).link), describe(expected));
            QCOMPARE(describe(store->findByCode(expected.code).link), describe(expected));
        };
        LinkPatch patch;
        edit(patch, 20); // nothing changes
        patch.title = expected.title = u"新"_s;
        patch.tags = expected.tags = {u"x"_s};
        patch.expiresSecs = expected.expiresSecs = 500;
        patch.maxVisits = expected.maxVisits = 7;
        edit(patch, 20);
        patch = {};
        patch.expiresSecs = expected.expiresSecs = 0;
        patch.maxVisits = expected.maxVisits = 0;
        patch.title = expected.title = QString();
        patch.tags = expected.tags = {};
        patch.state = expected.state = LinkState::Disabled;
        patch.reason = expected.reason = u"abuse"_s;
        patch.actor = keyActor(u"deploy"_s, false);
        patch.onlyOwnDisable = patch.actor.name;
        expected.disabledBy = u"key:deploy"_s;
        expected.changedSecs = 30;
        edit(patch, 30); // its creator, on its own active link
        patch = {};
        patch.reason = expected.reason = u"phishing"_s;
        patch.actor = shellActor(u"root"_s);
        expected.disabledBy = u"shell:root"_s;
        expected.takedown = true;
        edit(patch, 35); // an operator's reason makes it a take-down
        // Its creator can no longer undo it, nor write the reason; the link stays as it is.
        for (const bool enable : {true, false}) {
            LinkPatch undo;
            undo.state = enable ? std::optional(LinkState::Active) : std::nullopt;
            undo.reason = u"fine now"_s;
            undo.actor = keyActor(u"deploy"_s, false);
            undo.onlyOwnDisable = undo.actor.name;
            QCOMPARE(store->updateLink(expected.code, undo, 37).status, StoreStatus::Missing);
            QCOMPARE(describe(store->findByCode(expected.code).link), describe(expected));
        }
        patch.state = expected.state = LinkState::Active; // as setState: the reason goes, and who
        expected.reason.clear();
        expected.disabledBy.clear();
        expected.takedown = false;
        expected.changedSecs = 40;
        edit(patch, 40);
        // setState keeps who disabled a link, and a deletion keeps that.
        QCOMPARE(store->setState(expected.code, LinkState::Disabled, u"x"_s, keyActor(u"boss"_s, true), 41),
            StoreStatus::Ok);
        // Its creator cannot delete the take-down, however late it read the link: the statement decides.
        QCOMPARE(store->setState(expected.code, LinkState::Deleted, u"x"_s, keyActor(u"deploy"_s, false), 42),
            StoreStatus::Missing);
        QCOMPARE(store->findByCode(expected.code).link.state, LinkState::Disabled);
        QCOMPARE(
            store->setState(expected.code, LinkState::Deleted, u"x"_s, shellActor(u"root"_s), 42), StoreStatus::Ok);
        const StoredLink deleted = store->findByCode(expected.code).link;
        QCOMPARE(deleted.disabledBy + u' ' + QString::number(deleted.takedown), u"key:boss 1"_s);
        for (const QString& code : {u"gone01"_s, u"nothere"_s}) {
            QCOMPARE(store->updateLink(code, patch, 50).status, StoreStatus::Missing);
        }
        break;
    }
    case Scenario::PagingWhileAdding: {
        // Many links share a second, so ties are paged by code; between pages newer links arrive.
        QList<StoredLink> before;
        for (int i = 0; i < 23; ++i) {
            before.append(
                {u"p%1x"_s.arg(i, 3, 10, QChar(u'0')), 0, u"http://page.example/%1"_s.arg(i), 100 + i / 5, 0});
        }
        QCOMPARE(store->insertTogether(before).value_or(QList<bool> {}), QList<bool>(before.size(), true));
        QStringList all = codesOf(*store, {});
        QCOMPARE(all.mid(0, 3), (QStringList {u"p022x"_s, u"p021x"_s, u"p020x"_s}));
        QCOMPARE(all.takeLast(), u"gone01"_s);
        LinkQuery page;
        page.limit = 4;
        QStringList paged;
        for (int round = 0; round < 20; ++round) {
            const QStringList codes = codesOf(*store, page);
            if (codes.isEmpty()) {
                break;
            }
            paged += codes;
            page.after = ListCursor {store->findByCode(codes.last()).link.createdSecs, codes.last()};
            const QString added = u"new%1x"_s.arg(round);
            QCOMPARE(
                store->insert({added, 0, u"http://new.example/"_s + added, 200 + round, 0}).status, StoreStatus::Ok);
        }
        QCOMPARE(paged, all + QStringList {u"gone01"_s});
        break;
    }
    default:
        break;
    }
}

void StoresTest::listing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<StateFilter>("state");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QString>("after"); // a cursor, "created/code"; empty: from the newest
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("codes"); // as listed, blank-separated
    const struct {
        const char* name;
        StateFilter state;
        QString tag;
        QString owner;
        qint64 now;
        QString after;
        qint64 limit;
        QString codes;
    } rows[] {
        {"all, newest first, ties by code descending", StateFilter::Any, {}, {}, 1000, {}, -1,
            u"l7 l6 l5 l4 l3 l2 l1"_s},
        {"active leaves out the expired", StateFilter::Active, {}, {}, 1000, {}, -1, u"l7 l2 l1"_s},
        {"expired: past the end or used up", StateFilter::Expired, {}, {}, 1000, {}, -1, u"l4 l3"_s},
        {"expired before the end comes", StateFilter::Expired, {}, {}, 499, {}, -1, u"l4"_s},
        {"active the moment before the end", StateFilter::Active, {}, {}, 499, {}, -1, u"l7 l3 l2 l1"_s},
        {"disabled", StateFilter::Disabled, {}, {}, 1000, {}, -1, u"l5"_s},
        {"deleted", StateFilter::Deleted, {}, {}, 1000, {}, -1, u"l6"_s},
        {"a whole tag, not a part or another case", StateFilter::Any, u"go"_s, {}, 1000, {}, -1, u"l6 l4 l1"_s},
        {"a tag with a quote and a comma", StateFilter::Any, u"a\"b,c"_s, {}, 1000, {}, -1, u"l3"_s},
        {"a tag nobody has", StateFilter::Any, u"g"_s, {}, 1000, {}, -1, {}},
        {"owner", StateFilter::Any, {}, u"alice"_s, 1000, {}, -1, u"l2 l1"_s},
        {"active with a tag", StateFilter::Active, u"go"_s, {}, 1000, {}, -1, u"l1"_s},
        {"after a cursor in a tie", StateFilter::Any, {}, {}, 1000, u"300/l5"_s, -1, u"l4 l3 l2 l1"_s},
        {"after a cursor, limited", StateFilter::Any, {}, {}, 1000, u"200/l3"_s, 1, u"l2"_s},
        {"after the last", StateFilter::Any, {}, {}, 1000, u"100/l1"_s, -1, {}},
        {"disabled after a cursor", StateFilter::Disabled, {}, {}, 1000, u"300/l6"_s, -1, u"l5"_s},
        {"a tag after a cursor in a tie", StateFilter::Any, u"go"_s, {}, 1000, u"400/l6"_s, -1, u"l4 l1"_s},
    };
    for (const char* kind : {"sqlite", "postgres"}) {
        for (const auto& row : rows) {
            QTest::addRow("%s: %s", kind, row.name) << QString::fromLatin1(kind) << row.state << row.tag << row.owner
                                                    << row.now << row.after << row.limit << row.codes;
        }
    }
}

void StoresTest::listing()
{
    QFETCH(QString, kind);
    QFETCH(StateFilter, state);
    QFETCH(QString, after);
    const StoreFactory factory = factoryFor(kind);
    QVERIFY(factory);
    const std::unique_ptr<SqlLinkStore> store = factory();
    QVERIFY2(store->open(), qPrintable(store->lastError()));
    const struct {
        QString code;
        qint64 created;
        QStringList tags;
        QString owner;
        qint64 expires, maxVisits, visits;
        LinkState state;
    } links[] {
        {u"l1"_s, 100, {u"go"_s}, u"alice"_s, 0, 0, 0, LinkState::Active},
        {u"l2"_s, 200, {u"golang"_s}, u"alice"_s, 0, 0, 0, LinkState::Active},
        {u"l3"_s, 200, {u"Go"_s, u"a\"b,c"_s}, {}, 500, 0, 0, LinkState::Active},
        {u"l4"_s, 300, {u"x"_s, u"go"_s}, {}, 0, 2, 2, LinkState::Active},
        {u"l5"_s, 300, {}, {}, 0, 0, 0, LinkState::Disabled},
        {u"l6"_s, 400, {u"go"_s}, {}, 0, 0, 0, LinkState::Deleted},
        {u"l7"_s, 400, {}, {}, 2000, 5, 1, LinkState::Active},
    };
    for (const auto& made : links) {
        const StoredLink link {made.code, 0, u"http://list.example/"_s + made.code, made.created, made.visits,
            made.state, {}, 0, false, made.expires, made.maxVisits, {}, made.tags, made.owner};
        QCOMPARE(store->restoreLink(link), StoreStatus::Ok);
    }
    LinkQuery query;
    query.state = state;
    QFETCH(QString, tag);
    QFETCH(QString, owner);
    query.tag = tag;
    query.owner = owner;
    QFETCH(qint64, now);
    QFETCH(qint64, limit);
    query.nowSecs = now;
    query.limit = limit;
    if (!after.isEmpty()) {
        query.after = ListCursor {after.section(u'/', 0, 0).toLongLong(), after.section(u'/', 1)};
    }
    QTEST(codesOf(*store, query).join(u' '), "codes");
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
        const std::unique_ptr<SqlLinkStore> store = factory();
        QCOMPARE(store->open(), opens);
        if (!opens) {
            QVERIFY2(store->lastError().contains(u"newer"_s), qPrintable(store->lastError()));
            return;
        }
        // Opening again applies nothing twice.
        QCOMPARE(schemaVersion(store->connection()),
            migrationsFor(kind == u"sqlite" ? SqlDialect::Sqlite : SqlDialect::Postgres).constLast().version);
    }
    const std::unique_ptr<SqlLinkStore> store = factory();
    QVERIFY(store->open());
    if (linksAfter > 0) {
        const LookupResult kept = store->findByCode(u"abcdef"_s);
        QCOMPARE(kept.link.target, u"http://a.example/"_s);
        QCOMPARE(kept.link.visits, 7);
        QCOMPARE(kept.link.createdSecs, 1'700'000'000);
        // Fields a later version added read as none, and the old link still holds its address.
        QCOMPARE(describe(kept.link), describe({u"abcdef"_s, 2, u"http://a.example/"_s, 1'700'000'000, 7}));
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
            [](Store* store) {
                return store ? store->links().findByCode(u"abcdef"_s) : LookupResult {StoreStatus::Failed, {}};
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
