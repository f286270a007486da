/*
 * Runs the wrapper against real SQLite, mostly on in-memory databases that each test builds from
 * its own schema. Tests call value() on results they expect to succeed, so an unexpected error
 * throws and fails the test at that point. Several checks compare complete error messages,
 * SQLite's own among them, so changing a text in the wrapper means changing it here too.
 */
#include "tdlib/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include "td_test/temp_dir.hpp"

using namespace tdlib::sqlite;

namespace {

// Each ":memory:" connection has a private database that vanishes when it closes, so tests share
// nothing. EXPECT is used because ASSERT cannot stand in a function that returns a value.
Connection memory_db(std::string_view schema) {
    auto conn = Connection::open(":memory:");
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(conn->execute_batch(schema).has_value());
    return std::move(*conn);
}

std::int64_t count(Connection& c, std::string_view table) {
    return c.query_int(std::string("SELECT COUNT(*) FROM ") + std::string(table)).value();
}

}  // namespace

TEST(SqliteTypedReads, RefusesNullAndWrongTypesWithTheirTexts) {
    // One row holds NULL, text, a blob and a real. Column d has no declared type, so 2.5 is stored
    // as it is.
    auto c = memory_db("CREATE TABLE t (a INTEGER, b TEXT, c BLOB, d);"
                       "INSERT INTO t VALUES (NULL, 'x', x'0102', 2.5)");
    auto s = c.prepare("SELECT a, b, c, d FROM t").value();
    ASSERT_TRUE(s.step().value());

    EXPECT_EQ(s.get_i64(0).error().message, "Unexpected null for non-null column");
    EXPECT_EQ(s.get_i64(0).error().kind, Error::Kind::UnexpectedNull);
    // The same NULL that get_i64 refuses is an ordinary empty result for the optional getter.
    EXPECT_EQ(s.get_opt_i64(0).value(), std::nullopt);
    EXPECT_EQ(s.get_i64(1).error().message, "Invalid column type Text at index: 1, name: b");
    EXPECT_EQ(s.get_text(2).error().message, "Invalid column type Blob at index: 2, name: c");
    EXPECT_EQ(s.get_i64(3).error().message, "Invalid column type Real at index: 3, name: d");
    EXPECT_EQ(s.get_opt_text(1).value(), "x");
    EXPECT_EQ(s.get_blob(2).value(), (Bytes{1, 2}));
}

TEST(SqliteBinding, EmptyBlobIsNotNullAndOptionalsBindNull) {
    auto c = memory_db("CREATE TABLE t (b BLOB, s TEXT)");
    auto ins = c.prepare("INSERT INTO t VALUES (?, ?)").value();
    ASSERT_TRUE(ins.bind_all(Bytes{}, std::optional<std::string>{}).has_value());
    ASSERT_EQ(ins.execute().value(), 1);
    // Tells an empty blob from NULL: length(b) is 0 for the blob but would be NULL otherwise, and
    // get_i64(1) would then fail.
    auto s = c.prepare("SELECT b IS NULL, length(b), s IS NULL FROM t").value();
    ASSERT_TRUE(s.step().value());
    EXPECT_EQ(s.get_i64(0).value(), 0);
    EXPECT_EQ(s.get_i64(1).value(), 0);
    EXPECT_EQ(s.get_i64(2).value(), 1);
}

TEST(SqliteBatch, StopsAtTheFirstFailingStatementWithSqlitesMessage) {
    auto c = memory_db("CREATE TABLE t (a INTEGER PRIMARY KEY)");
    // The second insert repeats key 1, so the third must not run. The first stays, as no
    // transaction surrounds the batch, which leaves a count of 1.
    auto r = c.execute_batch("INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "UNIQUE constraint failed: t.a");
    EXPECT_TRUE(r.error().is_constraint());
    EXPECT_EQ(count(c, "t"), 1);
    // A comment compiles to no statement, and the batch loop moves past it without an error.
    EXPECT_TRUE(c.execute_batch("  -- only a comment\n").has_value());
}

TEST(SqliteTransaction, CommitKeepsAndDropOrFailureRollsBack) {
    auto c = memory_db("CREATE TABLE t (a INTEGER)");
    {
        auto tx = Transaction::begin(c).value();
        ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (1)").has_value());
        ASSERT_TRUE(tx.commit().has_value());
        // The first commit cleared the transaction's connection pointer, so this one is refused
        // before any SQL is sent.
        EXPECT_FALSE(tx.commit().has_value());
    }
    {
        // Never committed: leaving the scope destroys tx, which rolls back the row with 2.
        auto tx = Transaction::begin(c, Behavior::Immediate).value();
        ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (2)").has_value());
    }
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(count(c, "t"), 1);
}

TEST(SqliteSavepoint, RollsBackOnlyItsOwnWork) {
    auto c = memory_db("CREATE TABLE t (a INTEGER)");
    auto tx = Transaction::begin(c).value();
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (1)").has_value());
    {
        // Dropped without a commit, so the row with 2 goes while the outer transaction and its row
        // with 1 stay open.
        auto sp = Savepoint::begin(c, "inner_step").value();
        ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (2)").has_value());
    }
    {
        auto sp = Savepoint::begin(c, "kept").value();
        ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (3)").has_value());
        ASSERT_TRUE(sp.commit().has_value());
    }
    ASSERT_TRUE(tx.commit().has_value());
    // Rows 1 and 3 remain: 1 + 3 = 4. Had the dropped savepoint kept its row, the sum would be 6.
    EXPECT_EQ(c.query_int("SELECT SUM(a) FROM t").value(), 4);
    // Refused for its semicolon, spaces and capitals before any SQL runs.
    EXPECT_FALSE(Savepoint::begin(c, "x; DROP TABLE t").has_value());
}

TEST(SqliteHelpers, InsertLeavesAbsentColumnsToTheirDefaults) {
    auto c = memory_db("CREATE TABLE t (id TEXT NOT NULL, n INTEGER DEFAULT 7, note TEXT DEFAULT 'none')");
    InsertBuilder b("t");
    // An empty optional adds no column at all. Binding NULL for n instead would store NULL and
    // bypass the default of 7.
    b.value("id", std::string("a")).optional("n", std::optional<std::int64_t>{}).optional(
        "note", std::optional<std::string>{"given"});
    EXPECT_EQ(b.sql(), "INSERT INTO t (id, note) VALUES (?, ?)");
    ASSERT_EQ(b.prepare(c).value().execute().value(), 1);
    auto s = c.prepare("SELECT n, note FROM t").value();
    ASSERT_TRUE(s.step().value());
    EXPECT_EQ(s.get_i64(0).value(), 7);
    EXPECT_EQ(s.get_text(1).value(), "given");
}

TEST(SqliteHelpers, InConditionOverAnEmptyListMatchesNothing) {
    auto c = memory_db("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x'), ('y'), ('z')");
    EXPECT_EQ(in_condition("a", 0), "1=0");
    EXPECT_EQ(in_condition("a", 2), "a IN (?, ?)");
    auto s = c.prepare("SELECT COUNT(*) FROM t WHERE " + in_condition("a", 2)).value();
    // Of the rows x, y and z, two match.
    ASSERT_TRUE(s.bind_all("x", "z").has_value());
    ASSERT_TRUE(s.step().value());
    EXPECT_EQ(s.get_i64(0).value(), 2);
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM t WHERE " + in_condition("a", 0)).value(), 0);
    EXPECT_TRUE(is_safe_identifier("clipboard_entry_2"));
    EXPECT_FALSE(is_safe_identifier("Entry"));
    EXPECT_FALSE(is_safe_identifier(""));
}

TEST(SqliteConnection, OpenFailureCarriesSqlitesMessage) {
    td_test::TempDir dir;
    // The directory "missing" is never created, and SQLite creates a database file but not its
    // parent directories.
    auto r = Connection::open((dir / "missing" / "x.db").string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "unable to open database file");
}

TEST(SqliteStatementCache, ReusedStatementsStartCleanAndStayBounded) {
    auto c = memory_db("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, NULL)");
    const std::string by_a = "SELECT b FROM t WHERE a = ?";
    {
        auto s = c.prepare_cached(by_a).value();
        ASSERT_TRUE(s->bind(1, std::int64_t{1}).has_value());
        ASSERT_TRUE(s->step().value());  // left mid-result on purpose
        // The same text while the first is held: a statement of its own, bindings apart.
        auto inner = c.prepare_cached(by_a).value();
        ASSERT_TRUE(inner->bind(1, std::int64_t{2}).has_value());
        ASSERT_TRUE(inner->step().value());
        EXPECT_EQ(inner->get_text(0).value(), "y");
        // The outer statement still stands on its own row, although the inner one was bound and
        // stepped in between.
        EXPECT_EQ(s->get_text(0).value(), "x");
    }
    // The inner statement was private to its handle, so just one entry was stored for the text.
    EXPECT_EQ(c.cached_statements(), 1u);
    {
        // Back from the cache reset, its parameter NULL again: nothing matches.
        auto s = c.prepare_cached(by_a).value();
        // Had the binding of 1 survived, this would find the row with 'x'.
        EXPECT_FALSE(s->step().value());
    }
    // A schema change in between is taken up by the kept statement.
    ASSERT_TRUE(c.execute_batch("ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 9").has_value());
    {
        auto s = c.prepare_cached("SELECT count(*) FROM t WHERE b IS NULL").value();
        ASSERT_TRUE(s->step().value());
        EXPECT_EQ(s->get_i64(0).value(), 1);
    }
    // Each handle dies at the end of its iteration, which frees its entry for eviction. With the
    // two earlier texts that makes 102 distinct ones, so the next check needs a limit of at most
    // 102.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.prepare_cached("SELECT " + std::to_string(i)).has_value());
    EXPECT_EQ(c.cached_statements(), Connection::kStatementCacheSize);
    EXPECT_FALSE(c.prepare_cached("SELECT * FROM missing").has_value());
    // Moving the connection keeps its statements usable; closing it finalises them first.
    Connection moved = std::move(c);
    auto s = moved.prepare_cached(by_a).value();
    // Row 3 exists but its b is NULL: the step finds a row, and the column reads as null.
    ASSERT_TRUE(s->bind(1, std::int64_t{3}).has_value());
    ASSERT_TRUE(s->step().value());
    EXPECT_TRUE(s->is_null(0));
}
