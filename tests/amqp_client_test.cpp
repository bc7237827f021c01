#include "amqp_client.h"
#include "amqp_peer.h"
#include "logger.h"
#include "rabbit_publisher.h"
#include "rabbit_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void run_loop_for(int ms)
{
    wait_until([] { return false; }, ms);
}

// Counts emissions of one signal for as long as it lives.
class counter {
public:
    template <class Sender, class Signal>
    counter(Sender* sender, Signal signal)
    {
        _connection = QObject::connect(sender, signal, [this] { ++_count; });
    }
    ~counter() { QObject::disconnect(_connection); }
    counter(const counter&) = delete;
    counter& operator=(const counter&) = delete;

    int count() const { return _count; }
    bool wait(int ms, int at_least = 1)
    {
        return wait_until([&] { return _count >= at_least; }, ms);
    }

private:
    QMetaObject::Connection _connection;
    int _count = 0;
};

// What a client reported, in order.
struct client_log {
    explicit client_log(amqp::client& c)
    {
        _connections = {QObject::connect(&c, &amqp::client::connected, [this] { ++connected; }),
                        QObject::connect(&c, &amqp::client::disconnected,
                                         [this] {
                                             ++disconnected;
                                             disconnect_times.push_back(clock.elapsed());
                                         }),
                        QObject::connect(&c, &amqp::client::error, [this](const QString& t) { errors.append(t); })};
        clock.start();
    }
    ~client_log()
    {
        for (const auto& c : _connections)
            QObject::disconnect(c);
    }

    int connected = 0;
    int disconnected = 0;
    std::vector<qint64> disconnect_times;  // ms since the log was made
    QStringList errors;
    QElapsedTimer clock;

private:
    std::vector<QMetaObject::Connection> _connections;
};

// Takes every delivery of a queue as it comes, acknowledging it when asked to, and keeps the
// channel errors of the queue.
struct consumer {
    consumer(amqp::queue* q, bool ack)
    {
        _connections = {QObject::connect(q, &amqp::queue::messageReceived,
                                         [this, q, ack] {
                                             while (!q->isEmpty()) {
                                                 amqp::message m = q->dequeue();
                                                 if (ack && !q->ack(m.deliveryTag))
                                                     ++refused_acks;
                                                 messages.push_back(std::move(m));
                                             }
                                         }),
                        QObject::connect(q, &amqp::channel::error,
                                         [this](int code, const QString& text) { errors.emplace_back(code, text); })};
    }
    ~consumer()
    {
        for (const auto& c : _connections)
            QObject::disconnect(c);
    }

    std::vector<amqp::message> messages;
    int refused_acks = 0;
    std::vector<std::pair<int, QString>> errors;

private:
    std::vector<QMetaObject::Connection> _connections;
};

::testing::AssertionResult connect_and_wait(amqp::client& c, const QString& uri, int ms = 8000)
{
    bool up = false;
    QString why;
    const auto a = QObject::connect(&c, &amqp::client::connected, [&] { up = true; });
    const auto b = QObject::connect(&c, &amqp::client::error, [&](const QString& t) { why = t; });
    c.connectToHost(uri);
    wait_until([&] { return up; }, ms);
    QObject::disconnect(a);
    QObject::disconnect(b);
    if (up)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no connection to " << amqp::redact_password(uri).toStdString()
                                         << " within " << ms << " ms; last error: " << why.toStdString();
}

// Declares an exclusive queue bound to exchange_name with key and starts consuming from it.
::testing::AssertionResult consume_from(amqp::queue* q, const QString& exchange_name, const QString& key)
{
    counter consuming(q, &amqp::queue::consuming);
    q->declare(amqp::queue::Exclusive | amqp::queue::AutoDelete);
    if (!exchange_name.isEmpty())
        q->bind(exchange_name, key);
    q->consume();
    // Methods of one channel are answered in order: consuming means declared and bound.
    if (consuming.wait(5000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "queue " << q->name().toStdString() << " is not consuming";
}

QString unique(const QString& what)
{
    return QStringLiteral("corvel.amqp_client_test.%1.%2").arg(what).arg(QCoreApplication::applicationPid());
}

QByteArray noise(int size, unsigned seed)
{
    std::mt19937 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// The first message that differs, or -1; the bodies are too big to print.
int first_difference(const std::vector<amqp::message>& got, const std::vector<QByteArray>& want)
{
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (got[i].payload != want[i])
            return static_cast<int>(i);
    return got.size() == want.size() ? -1 : static_cast<int>(std::min(got.size(), want.size()));
}

// A loopback port bound but not listening: connecting is refused, and no one else can take the
// port meanwhile. 0 when none could be had.
class refusing_port {
public:
    refusing_port()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            _port = ntohs(address.sin_port);
    }
    ~refusing_port()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    refusing_port(const refusing_port&) = delete;
    refusing_port& operator=(const refusing_port&) = delete;

    quint16 port() const { return _port; }

private:
    int _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    quint16 _port = 0;
};

class AmqpClientTest : public ::testing::Test {
protected:
    test_rabbit& rabbit = test_rabbit::shared();
};

TEST_F(AmqpClientTest, BurstWithBodiesLargerThanAFrameArrivesWholeAndInOrder)
{
    amqp::client publisher;
    amqp::client receiver;
    client_log publisher_log(publisher);
    client_log receiver_log(receiver);
    ASSERT_TRUE(connect_and_wait(publisher, rabbit.uri()));
    ASSERT_TRUE(connect_and_wait(receiver, rabbit.uri()));

    // Auto-delete: it goes with the binding of the exclusive queue, when the receiver goes.
    const QString exchange_name = unique(QStringLiteral("burst"));
    amqp::exchange* ex = publisher.createExchange(exchange_name);
    counter declared(ex, &amqp::exchange::declared);
    ex->declare(QStringLiteral("topic"), amqp::exchange::AutoDelete);
    ASSERT_TRUE(declared.wait(5000));
    amqp::queue* q = receiver.createQueue(unique(QStringLiteral("burst.q")));
    // Acknowledged only once all are in: sending makes the client look into the library's buffer
    // again, which would hide frames a pump had left there.
    consumer got(q, false);
    ASSERT_TRUE(consume_from(q, exchange_name, QStringLiteral("burst.#")));

    // Large bodies first, then many small ones, which come in many to a read: a pump that stops
    // early leaves the rest in the library's buffer, where no socket notifier sees them.
    std::vector<QByteArray> bodies;
    std::vector<bool> large;
    for (int i = 0; i < 4; ++i) {
        bodies.push_back(noise(i % 2 ? 300 * 1024 : 1 << 20, static_cast<unsigned>(i)));
        large.push_back(true);
    }
    for (int i = 0; i < 1000; ++i) {
        bodies.push_back(QByteArray("small ") + QByteArray::number(i));
        large.push_back(false);
    }
    int refused = 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
        const bool ok =
            large[i] ? ex->publish(bodies[i], QStringLiteral("burst.large"), QStringLiteral("application/octet-stream"))
                     : ex->publish(bodies[i], QStringLiteral("burst.small"));
        refused += ok ? 0 : 1;
    }
    EXPECT_EQ(refused, 0);

    // Draining what it reads, the client takes a fraction of a second; frames a pump left in the
    // library's buffer would each wait for the next 1 s tick.
    wait_until([&] { return got.messages.size() >= bodies.size(); }, 3000);
    ASSERT_EQ(got.messages.size(), bodies.size()) << "within 3 s of publishing";
    const int differs = first_difference(got.messages, bodies);
    EXPECT_EQ(differs, -1) << "message " << differs << " has " << got.messages[differs].payload.size()
                           << " bytes, sent " << bodies[differs].size();
    for (size_t i = 0; i < bodies.size(); ++i) {
        const amqp::message& m = got.messages[i];
        const bool ok = m.exchange == exchange_name && !m.redelivered &&
                        m.routingKey == (large[i] ? "burst.large" : "burst.small") &&
                        m.contentType == (large[i] ? "application/octet-stream" : "text/plain");
        if (!ok) {
            ADD_FAILURE() << "message " << i << ": exchange " << m.exchange.toStdString() << ", key "
                          << m.routingKey.toStdString() << ", type " << m.contentType.toStdString() << ", redelivered "
                          << m.redelivered;
            break;
        }
    }
    int refused_acks = 0;
    for (const amqp::message& m : got.messages)
        refused_acks += q->ack(m.deliveryTag) ? 0 : 1;
    EXPECT_EQ(refused_acks, 0);
    EXPECT_TRUE(got.errors.empty());

    // Every acknowledgement reached the broker: nothing is left, ready or unacknowledged.
    int left = -2;
    EXPECT_TRUE(wait_until([&] { return (left = rabbit.queue_messages(q->name())) == 0; }, 6000)) << left << " left";
    EXPECT_EQ(publisher_log.disconnected + receiver_log.disconnected, 0);
    EXPECT_TRUE(publisher_log.errors.isEmpty() && receiver_log.errors.isEmpty())
        << (publisher_log.errors + receiver_log.errors).join("; ").toStdString();
}

TEST_F(AmqpClientTest, ChannelClosedByTheBrokerIsReopenedOnTheSameConnection)
{
    amqp::client c;
    client_log log(c);
    ASSERT_TRUE(connect_and_wait(c, rabbit.uri()));

    const QString exchange_name = unique(QStringLiteral("absent"));
    amqp::exchange* ex = c.createExchange(exchange_name);
    std::vector<std::pair<int, QString>> errors;
    QObject::connect(ex, &amqp::channel::error,
                     [&](int code, const QString& text) { errors.emplace_back(code, text); });
    EXPECT_TRUE(ex->publish("into the void", QStringLiteral("k")));
    ASSERT_TRUE(wait_until([&] { return !errors.empty(); }, 5000));
    EXPECT_EQ(errors[0].first, 404);
    EXPECT_TRUE(errors[0].second.contains(exchange_name)) << errors[0].second.toStdString();

    // The owner's remedy goes out on the channel opened again in place of the closed one.
    counter declared(ex, &amqp::exchange::declared);
    ex->declare(QStringLiteral("topic"), amqp::exchange::AutoDelete);
    ASSERT_TRUE(declared.wait(5000));
    EXPECT_TRUE(ex->isOpen());
    amqp::queue* q = c.createQueue(unique(QStringLiteral("absent.q")));
    consumer got(q, true);
    ASSERT_TRUE(consume_from(q, exchange_name, QStringLiteral("#")));
    EXPECT_TRUE(ex->publish("found", QStringLiteral("k")));
    ASSERT_TRUE(wait_until([&] { return !got.messages.empty(); }, 5000));
    EXPECT_EQ(got.messages[0].payload, "found");

    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(c.isConnected());
    EXPECT_EQ(log.disconnected, 0);
    EXPECT_EQ(log.connected, 1);
    EXPECT_TRUE(log.errors.isEmpty()) << log.errors.join("; ").toStdString();
}

// A broker that takes the TCP connection and never says a word of TLS: the handshake waits out its
// limit off the event loop, and the client going away meanwhile leaves nothing behind.
TEST_F(AmqpClientTest, SilentTlsBrokerTimesOutWithoutStallingTheLoop)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { longest_gap = std::max(longest_gap, since_tick.restart()); });
    since_tick.start();
    ticker.start(10);
    {
        amqp::client c;
        client_log log(c);
        c.connectToHost(QStringLiteral("amqps://guest:guest@localhost:%1/%2F").arg(silent.serverPort()));
        EXPECT_TRUE(wait_until([&] { return !log.errors.isEmpty(); }, 8000));
        EXPECT_EQ(log.connected, 0);
        c.connectToHost(QStringLiteral("amqps://guest:guest@localhost:%1/%2F").arg(silent.serverPort()));
        run_loop_for(300);  // and goes while its second open is under way
    }
    run_loop_for(2500);
    EXPECT_LT(longest_gap, 200);
}

TEST_F(AmqpClientTest, RefusedConnectionIsRetriedWithBackoffWithoutStallingTheLoop)
{
    refusing_port refusing;
    const quint16 port = refusing.port();
    ASSERT_NE(port, 0);

    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { longest_gap = std::max(longest_gap, since_tick.restart()); });
    {
        amqp::client c;
        client_log log(c);
        c.setAutoReconnect(true, 0);
        since_tick.start();
        ticker.start(10);
        c.connectToHost(QStringLiteral("amqp://guest:guest@127.0.0.1:%1/%2F").arg(port));
        run_loop_for(3500);
        ticker.stop();

        // Tries at about 0, 1 and 3 s; a busy loop would have tried far more often.
        EXPECT_GE(log.disconnected, 2);
        EXPECT_LE(log.disconnected, 3);
        if (log.disconnect_times.size() >= 2) {
            EXPECT_GE(log.disconnect_times[1] - log.disconnect_times[0], 900);
        }
        if (log.disconnect_times.size() >= 3) {
            EXPECT_GE(log.disconnect_times[2] - log.disconnect_times[1], 1800);
        }
        EXPECT_EQ(log.connected, 0);
        EXPECT_FALSE(c.isConnected());
        ASSERT_FALSE(log.errors.isEmpty());
        EXPECT_TRUE(log.errors[0].contains(QString::number(port)) &&
                    log.errors[0].contains("refused", Qt::CaseInsensitive))
            << log.errors[0].toStdString();
        EXPECT_EQ(c.lastError(), log.errors.last());
    }
    EXPECT_LT(longest_gap, 200);
}

TEST_F(AmqpClientTest, BrokerThatRefusesIsPassedOverAtOnceForTheNextOfTheList)
{
    refusing_port refusing;
    ASSERT_NE(refusing.port(), 0);
    const QString dead = QStringLiteral("amqp://guest:guest@127.0.0.1:%1/%2F").arg(refusing.port());
    amqp::client c;
    client_log log(c);
    c.setAutoReconnect(true, 0);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(connect_and_wait(c, dead + QStringLiteral(" , ") + rabbit.uri()));
    EXPECT_LT(clock.elapsed(), 900);  // no back-off between the brokers of one round
    EXPECT_EQ(c.currentUri(), amqp::redact_password(rabbit.uri()));
    ASSERT_EQ(log.errors.size(), 1);
    EXPECT_TRUE(log.errors[0].contains(QString::number(refusing.port()))) << log.errors[0].toStdString();

    // It works through the second broker.
    amqp::queue* q = c.createQueue(unique(QStringLiteral("failover.q")));
    consumer got(q, true);
    ASSERT_TRUE(consume_from(q, QString(), QString()));
    EXPECT_TRUE(c.createExchange(QString())->publish("via the second", q->name()));
    EXPECT_TRUE(wait_until([&] { return got.messages.size() == 1; }, 5000));
}

TEST_F(AmqpClientTest, TagsOfAnEarlierConnectionAreRefusedAfterReconnecting)
{
    // Not exclusive, so that it and its unacknowledged delivery outlive the connection; the
    // broker removes it a minute after it was last used should the test stop half-way.
    const QString queue_name = unique(QStringLiteral("stale"));
    const QVariantHash arguments{{QStringLiteral("x-expires"), 60000}};
    amqp::client c;
    client_log log(c);
    c.setAutoReconnect(true, 0);
    amqp::queue* q = c.createQueue(queue_name);
    amqp::exchange* direct = c.createExchange(QString());  // the default exchange routes by queue name
    consumer got(q, false);
    // As an owner does, on every connection.
    QObject::connect(&c, &amqp::client::connected, [&] {
        q->declare(amqp::queue::NoOptions, arguments);
        q->consume();
    });
    // A method the broker answers on the queue's channel: once answered, the broker has taken
    // everything sent on that channel before.
    const auto round_trip = [&]() -> ::testing::AssertionResult {
        counter declared(q, &amqp::queue::declared);
        q->declare(amqp::queue::NoOptions, arguments);
        if (declared.wait(5000) && got.errors.empty())
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "declared " << declared.count() << " times; channel errors:";
        for (const auto& [code, text] : got.errors)
            failure << " " << code << " " << text.toStdString();
        return failure;
    };

    counter consuming(q, &amqp::queue::consuming);
    ASSERT_TRUE(connect_and_wait(c, rabbit.uri()));
    ASSERT_TRUE(consuming.wait(5000));
    EXPECT_TRUE(direct->publish("first", queue_name));
    EXPECT_TRUE(direct->publish("second", queue_name));
    ASSERT_TRUE(wait_until([&] { return got.messages.size() >= 2; }, 5000));
    EXPECT_TRUE(q->ack(got.messages[0].deliveryTag));
    ASSERT_TRUE(round_trip());
    // Acked on the broker as tag 1; this one, tag 2 there, is left unacknowledged.
    const amqp::message kept = got.messages[1];
    EXPECT_EQ(kept.payload, "second");
    EXPECT_FALSE(kept.redelivered);

    EXPECT_GE(rabbit.close_all_connections(), 1);
    ASSERT_TRUE(wait_until([&] { return log.connected >= 2; }, 8000)) << log.errors.join("; ").toStdString();
    EXPECT_EQ(log.disconnected, 1);
    EXPECT_TRUE(log.errors.join(' ').contains("320")) << log.errors.join("; ").toStdString();
    ASSERT_TRUE(wait_until([&] { return got.messages.size() >= 3; }, 5000));
    const amqp::message again = got.messages[2];
    EXPECT_EQ(again.payload, "second");
    EXPECT_TRUE(again.redelivered);
    EXPECT_NE(again.deliveryTag, kept.deliveryTag);

    // Sent, the old tag (2) would name no delivery on the new channel, where the broker would
    // close the channel with 406.
    EXPECT_FALSE(q->ack(kept.deliveryTag));
    EXPECT_FALSE(q->reject(kept.deliveryTag, true));
    ASSERT_TRUE(round_trip());
    EXPECT_TRUE(q->ack(again.deliveryTag));
    ASSERT_TRUE(round_trip());
    int left = -2;
    EXPECT_TRUE(wait_until([&] { return (left = rabbit.queue_messages(queue_name)) == 0; }, 5000)) << left << " left";

    EXPECT_TRUE(direct->publish("third", queue_name));
    ASSERT_TRUE(wait_until([&] { return got.messages.size() >= 4; }, 5000));
    EXPECT_EQ(got.messages[3].payload, "third");
    EXPECT_FALSE(got.messages[3].redelivered);
    EXPECT_TRUE(q->ack(got.messages[3].deliveryTag));
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(got.messages.size(), 4u);

    counter removed(q, &amqp::queue::removed);
    q->remove();
    EXPECT_TRUE(removed.wait(5000));
}

TEST_F(AmqpClientTest, BrokerListsTheConnectionByNameUntilDisconnectedAndNothingSentIsLost)
{
    const QString name = unique(QStringLiteral("named"));
    amqp::client receiver;
    ASSERT_TRUE(connect_and_wait(receiver, rabbit.uri()));
    amqp::queue* q = receiver.createQueue(unique(QStringLiteral("named.q")));
    consumer got(q, true);
    ASSERT_TRUE(consume_from(q, QString(), QString()));

    amqp::client c;
    client_log log(c);
    c.setConnectionName(name);
    ASSERT_TRUE(connect_and_wait(c, rabbit.uri()));
    EXPECT_TRUE(rabbit.connection_names().contains(name));

    // Once the channel is open a publication goes to the socket, or to the outbox while the
    // socket is full; this many fill it, so that the last ones wait there when the close comes.
    amqp::exchange* direct = c.createExchange(QString());
    counter opened(direct, &amqp::channel::opened);
    ASSERT_TRUE(opened.wait(5000));
    std::vector<QByteArray> bodies;
    for (int i = 0; i < 300; ++i)
        bodies.push_back(noise(64 * 1024, static_cast<unsigned>(i)));
    bodies.push_back("last word");
    for (const QByteArray& body : bodies)
        EXPECT_TRUE(direct->publish(body, q->name()));
    QElapsedTimer clock;
    clock.start();
    c.disconnectFromHost();
    EXPECT_LT(clock.elapsed(), 1200);
    EXPECT_EQ(log.disconnected, 1);
    EXPECT_FALSE(c.isConnected());

    wait_until([&] { return got.messages.size() >= bodies.size(); }, 10000);
    EXPECT_EQ(first_difference(got.messages, bodies), -1)
        << got.messages.size() << " of " << bodies.size() << " arrived";
    EXPECT_FALSE(rabbit.connection_names().contains(name));
    run_loop_for(200);
    EXPECT_EQ(log.disconnected, 1);
    EXPECT_EQ(log.connected, 1);

    // A publication made while its channel still opens waits for the open-ok, and the close
    // waits for it in turn.
    amqp::client hasty;
    ASSERT_TRUE(connect_and_wait(hasty, rabbit.uri()));
    EXPECT_TRUE(hasty.createExchange(QString())->publish("before the channel was open", q->name()));
    hasty.disconnectFromHost();
    EXPECT_TRUE(wait_until([&] { return got.messages.size() == bodies.size() + 1; }, 5000));
    EXPECT_EQ(got.messages.back().payload, QByteArray("before the channel was open"));
}

TEST_F(AmqpClientTest, TrackedPublicationsAreConfirmedUnderIncreasingNumbers)
{
    amqp::client c;
    client_log log(c);
    ASSERT_TRUE(connect_and_wait(c, rabbit.uri()));
    amqp::exchange* direct = c.createExchange(QString());
    // Already waiting for the channel to open, this one goes out after the select all the same.
    EXPECT_TRUE(direct->publish("untracked", unique(QStringLiteral("nowhere"))));
    direct->enableConfirms();
    std::vector<std::pair<quint64, bool>> confirms;
    int nacks = 0;
    QObject::connect(direct, &amqp::exchange::confirmed,
                     [&](quint64 s, bool multiple) { confirms.emplace_back(s, multiple); });
    QObject::connect(direct, &amqp::exchange::nacked, [&] { ++nacks; });

    // The first ones wait for the channel to open; untracked ones in between are numbered by the
    // broker too. Unroutable, all are confirmed at once.
    std::vector<quint64> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(direct->publishTracked(QByteArray::number(i), unique(QStringLiteral("nowhere"))));
        // A routing key the protocol cannot carry is refused alone, numbering nothing.
        if (i == 5) {
            EXPECT_EQ(direct->publishTracked("too long", QString(128, QChar(0xe9))), 0u);
        }
        if (i % 10 == 0) {
            EXPECT_TRUE(direct->publish("untracked", unique(QStringLiteral("nowhere"))));
        }
        if (i == 20)
            run_loop_for(50);
    }
    for (size_t i = 0; i < ids.size(); ++i)
        ASSERT_GT(ids[i], i ? ids[i - 1] : 0) << "id " << i;
    const auto covered = [&](quint64 id) {
        return std::any_of(confirms.begin(), confirms.end(),
                           [&](const auto& c) { return c.first == id || (c.second && id < c.first); });
    };
    EXPECT_TRUE(wait_until([&] { return std::all_of(ids.begin(), ids.end(), covered); }, 5000))
        << confirms.size() << " confirms";
    EXPECT_EQ(nacks, 0);
    EXPECT_TRUE(log.errors.isEmpty()) << log.errors.join("; ").toStdString();

    // Its confirm, should the broker send one before the close-ok, is never read.
    counter lost(direct, &amqp::exchange::confirmsLost);
    EXPECT_GT(direct->publishTracked("last", unique(QStringLiteral("nowhere"))), ids.back());
    c.disconnectFromHost();
    EXPECT_EQ(lost.count(), 1);
}

TEST_F(AmqpClientTest, PublisherLosesConfirmsWithItsConnectionAndNumbersOnAfterReconnecting)
{
    QTemporaryDir dir;
    logger log(dir.filePath("publisher.log"), QString());
    rabbit_publisher_impl publisher(
        log, {rabbit.uri(), QStringLiteral("amq.direct"), QStringLiteral("/"), {}, QString()}, nullptr);
    std::vector<quint64> confirmed;
    int lost = 0;
    QObject::connect(&publisher, &rabbit_publisher_impl::confirmed, [&](quint64 id, bool) { confirmed.push_back(id); });
    QObject::connect(&publisher, &rabbit_publisher_impl::confirms_lost, [&] { ++lost; });
    // Published while the channel opens, and the broker closes the connection before the loop
    // runs again: whatever we send then, it ignores.
    std::vector<quint64> first;
    int connections = 0;
    QObject::connect(&publisher, &rabbit_publisher_impl::conn_estimated, [&] {
        if (++connections > 1)
            return;
        for (int i = 0; i < 3; ++i)
            first.push_back(publisher.publish_confirmed("early", "nowhere", QStringLiteral("text/plain")));
        rabbit.close_all_connections();
    });

    ASSERT_TRUE(wait_until([&] { return connections >= 2 && publisher.is_connected(); }, 8000));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_GT(first[0], 0u);
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(confirmed.empty());
    const quint64 later = publisher.publish_confirmed("later", "nowhere", QStringLiteral("text/plain"));
    EXPECT_GT(later, first.back());
    ASSERT_TRUE(wait_until([&] { return !confirmed.empty(); }, 5000));
    EXPECT_EQ(confirmed, std::vector<quint64>{later});
    EXPECT_EQ(lost, 1);
}

TEST_F(AmqpClientTest, MessagesRoundTripOverTls)
{
    if (rabbit.tls_port() == 0)
        GTEST_SKIP() << "the test broker has no amqps listener";
    amqp::client c;
    c.setTls({amqp::tls_verify::full, rabbit.ca_file(), QString(), QString()});
    client_log log(c);
    ASSERT_TRUE(connect_and_wait(c, rabbit.tls_uri()));
    amqp::queue* q = c.createQueue(unique(QStringLiteral("tls.q")));
    consumer got(q, true);
    ASSERT_TRUE(consume_from(q, QString(), QString()));

    // The large one spans many TLS records as well as several frames.
    amqp::exchange* direct = c.createExchange(QString());
    const std::vector<QByteArray> bodies{"over tls", noise(300 * 1024, 7), "after it"};
    for (const QByteArray& body : bodies)
        EXPECT_TRUE(direct->publish(body, q->name()));
    wait_until([&] { return got.messages.size() >= bodies.size(); }, 8000);
    EXPECT_EQ(first_difference(got.messages, bodies), -1)
        << got.messages.size() << " of " << bodies.size() << " arrived";
    EXPECT_EQ(got.refused_acks, 0);
    EXPECT_EQ(log.disconnected, 0);
    EXPECT_TRUE(log.errors.isEmpty()) << log.errors.join("; ").toStdString();
}

TEST_F(AmqpClientTest, TlsBrokerIsRefusedUnlessItsCertificateChainsToATrustedCaAndNamesItsHost)
{
    if (rabbit.tls_port() == 0)
        GTEST_SKIP() << "the test broker has no amqps listener";
    // "connected", or the errors of the one attempt.
    const auto outcome = [&](const QString& ca_file, const QString& host,
                             amqp::tls_verify verify = amqp::tls_verify::full) {
        amqp::client c;
        c.setTls({verify, ca_file, QString(), QString()});
        client_log log(c);
        c.connectToHost(rabbit.tls_uri(QStringLiteral("/"), host));
        wait_until([&] { return log.connected > 0 || log.disconnected > 0; }, 8000);
        return log.connected > 0 ? QStringLiteral("connected") : log.errors.join(QStringLiteral("; "));
    };
    EXPECT_EQ(outcome(rabbit.ca_file(), QStringLiteral("localhost")), "connected");
    // The test CA is in no system store; OpenSSL takes SSL_CERT_FILE for the store.
    const QString system = outcome(QString(), QStringLiteral("localhost"));
    EXPECT_TRUE(
        system.contains("does not verify against the system's trust store: signed by a CA that is not trusted here"))
        << system.toStdString();
    qputenv("SSL_CERT_FILE", QFile::encodeName(rabbit.ca_file()));
    EXPECT_EQ(outcome(QString(), QStringLiteral("localhost")), "connected");
    qunsetenv("SSL_CERT_FILE");
    const QString other_ca = outcome(rabbit.other_ca_file(), QStringLiteral("localhost"));
    EXPECT_TRUE(other_ca.contains("does not verify against the CA file " + rabbit.other_ca_file()))
        << other_ca.toStdString();
    const QString other_name =
        outcome(rabbit.ca_file(), QStringLiteral("127.0.0.1"));  // the certificate names localhost only
    EXPECT_TRUE(other_name.contains("not for the name 127.0.0.1")) << other_name.toStdString();
    EXPECT_EQ(outcome(rabbit.other_ca_file(), QStringLiteral("127.0.0.1"), amqp::tls_verify::none), "connected");
    const QString no_file = outcome(rabbit.dir() + QStringLiteral("/tls/absent.pem"), QStringLiteral("localhost"));
    EXPECT_TRUE(no_file.contains("absent.pem") && no_file.contains("No such file")) << no_file.toStdString();
}

// No password in the URI: the certificate is the login, and its common name the user.
TEST_F(AmqpClientTest, ClientCertificateLogsInAsItsUserWithoutAPassword)
{
    if (rabbit.tls_port() == 0)
        GTEST_SKIP() << "the test broker has no amqps listener";
    if (!rabbit.ctl({QStringLiteral("list_users")}).contains(QStringLiteral("corvel-client")))
        rabbit.ctl({QStringLiteral("add_user"), QStringLiteral("corvel-client"), QUuid::createUuid().toString()});
    rabbit.ctl({QStringLiteral("set_permissions"), QStringLiteral("corvel-client"), QStringLiteral(".*"),
                QStringLiteral(".*"), QStringLiteral(".*")});
    amqp::client c;
    c.setTls({amqp::tls_verify::full, rabbit.ca_file(), rabbit.client_cert_file(), rabbit.client_key_file()});
    ASSERT_TRUE(connect_and_wait(c, QStringLiteral("amqps://localhost:%1/%2F").arg(rabbit.tls_port())));
    QStringList users;
    for (const QJsonObject& row : rabbit.rows({QStringLiteral("list_connections"), QStringLiteral("user")}))
        users << row.value(QStringLiteral("user")).toString();
    EXPECT_TRUE(users.contains(QStringLiteral("corvel-client"))) << users.join(' ').toStdString();
}

}  // namespace
