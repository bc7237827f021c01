// The command API manager with its consumer and publisher, against a real broker and Redis.
#include "amqp_peer.h"
#include "commands/command_types.h"
#include "promotion/staging_promotion.h"
#include "rabbit_api_man.h"
#include "rabbit_server.h"
#include "redis_server.h"
#include "store/replica_wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

QJsonObject clients_devices(const QString& id, const QString& sender, const QString& api_key, const QString& role,
                            QJsonArray modems = {1, 2})
{
    return QJsonObject{{"msg_type", "clients_devices"},
                       {"sender", sender},
                       {"cmd_id", id},
                       {"data", QJsonArray{QJsonObject{{"api_key", api_key},
                                                       {"client_id", 7},
                                                       {"role", role},
                                                       {"modem_ids", modems},
                                                       {"station_ids", QJsonArray{3}}}}}};
}

QString fresh_id()
{
    return QUuid::createUuid().toString();
}

class CommandApiTest : public ::testing::Test {
protected:
    test_rabbit& broker = test_rabbit::shared();
    QTemporaryDir dir;
    logger log{dir.filePath("api.log"), QString()};
    QTimer promotion;
    const QString in = unique_name("t.in");
    const QString out = unique_name("t.out");
    const QString queue = unique_name("t.q");
    amqp_peer peer{broker.uri()};
    quint32 redis_port = test_redis::shared().port();
    std::unique_ptr<redis::client> store;
    std::unique_ptr<replica_wait> no_wait;
    std::unique_ptr<staging_promotion> no_sequence;
    std::unique_ptr<rabbit_api_man> api;
    int deliveries = 0;
    QJsonObject last_received;  // through the receiver's JSON-object signal, kept for other services
    int consumers_started = 0;
    QList<quint32> declared_with_consumers;  // as the manager told them

    void SetUp() override
    {
        log.set_log_level(DEBUG);
        peer.declare_exchange(in);
        peer.declare_exchange(out);
        peer.listen(out, "peer.#");
    }

    void TearDown() override
    {
        api.reset();
        broker.delete_queue(queue);
    }

    rabbit_api_config config() const
    {
        rabbit_api_config c;
        c.path = broker.uri();
        c.vhost = "/";
        c.r_que = queue;
        c._bindings = {{in, "svc.in"}};
        c._exchange_cmd_out = out;
        c._prefetch_count = 100;
        c._mode = queue_option::NoOptions;
        return c;
    }

    void start(const rabbit_api_config& c, bool wait = true)
    {
        store =
            std::make_unique<redis::client>(redis::connection_config{"127.0.0.1", QString(), redis_port, QString()});
        no_wait = std::make_unique<replica_wait>(*store, 0, 1000);
        no_sequence = std::make_unique<staging_promotion>(*store, *no_wait, log, promotion, QString());
        const handler_context handlers{*store, *no_wait, log, *no_sequence};
        api = std::make_unique<rabbit_api_man>(
            log, c, [handlers](QString type) { return service_handler_creator::create(type, handlers); }, nullptr);
        QObject::connect(&api->receiver(), &rabbit_receiver::delivered, [this] { ++deliveries; });
        QObject::connect(&api->receiver(), &rabbit_receiver::data_received,
                         [this](const QJsonObject& json, uint64_t) { last_received = json; });
        QObject::connect(&api->receiver(), &rabbit_receiver::consuming, [this] { ++consumers_started; });
        QObject::connect(api.get(), &rabbit_api_man::queue_declared,
                         [this](quint32 n) { declared_with_consumers << n; });
        if (wait) {
            ASSERT_TRUE(wait_until([&] { return consumers_started == 1; }, 10000)) << log_text().toStdString();
        }
    }

    QString log_text()
    {
        log.flush();  // the lines logged so far, written by the log's thread
        QFile f(dir.filePath("api.log"));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    QStringList log_lines(const QString& containing) { return log_text().split("\r\n").filter(containing); }
};

TEST_F(CommandApiTest, CommandIsWrittenAnsweredOnceUnderItsSenderAndAcknowledged)
{
    redis_probe(redis_port).flush();
    start(config());
    peer.publish_json(in, "svc.in", clients_devices("6F9619FF-8B86-D011-B42D-00C04FC964FF", "peer.one", "k1", "admin"));

    ASSERT_TRUE(peer.wait_for(1)) << log_text().toStdString();
    const amqp::message& m = peer.received().first();
    EXPECT_EQ(m.routingKey, "peer.one");
    EXPECT_EQ(m.contentType, "text/plain");
    const QJsonObject response = peer.json(0);
    EXPECT_EQ(response.keys(), (QStringList{"cmd_id", "data", "msg_type"}));
    EXPECT_EQ(response.value("msg_type").toString(), "response");
    EXPECT_EQ(response.value("cmd_id").toString(), "{6f9619ff-8b86-d011-b42d-00c04fc964ff}");
    EXPECT_TRUE(response.value("data").isObject());

    redis_probe probe(redis_port);
    EXPECT_EQ(probe.members("client:devices:k1"), (QStringList{"1", "2"}));
    EXPECT_EQ(probe.members("tmp:dev:clients:2"), QStringList{"k1"});
    EXPECT_EQ(probe.hget("client:properties:k1", "role"), "admin");
    EXPECT_TRUE(wait_until([&] { return broker.queue_messages(queue) == 0; }, 5000)) << "not acknowledged";
    EXPECT_FALSE(peer.wait_for(2, 300)) << "answered twice";
    EXPECT_EQ(deliveries, 1);
    EXPECT_EQ(last_received.value("sender").toString(), "peer.one");

    // Another command under the same cmd_id (a corrected retry) is a command of its own.
    peer.publish_json(in, "svc.in", clients_devices("6F9619FF-8B86-D011-B42D-00C04FC964FF", "peer.one", "k1", "user"));
    ASSERT_TRUE(peer.wait_for(2)) << log_text().toStdString();
    EXPECT_EQ(probe.hget("client:properties:k1", "role"), "user");

    // The broker's URL is logged without its password.
    EXPECT_EQ(log_lines("Debug : rabbit_man_receiver_impl inited to path <<amqp://guest:***@127.0.0.1:").size(), 1);
    EXPECT_EQ(log_lines("Debug : rabbit_man_publisher_impl inited to path <<amqp://guest:***@127.0.0.1:").size(), 1);
    EXPECT_FALSE(log_text().contains("guest:guest"));
}

TEST_F(CommandApiTest, BadCommandsAreRejectedWithoutRequeueOrResponseAndLogged)
{
    start(config());
    const QString unknown = fresh_id(), empty = fresh_id(), wrong_case = fresh_id(), stray = fresh_id();
    peer.publish_json(in, "svc.in", QJsonObject{{"msg_type", "nope"}, {"sender", "peer.x"}, {"cmd_id", unknown}});
    peer.publish_json(in, "svc.in", QJsonObject{{"msg_type", ""}, {"sender", "peer.x"}, {"cmd_id", empty}});
    peer.publish_json(in, "svc.in",
                      QJsonObject{{"msg_type", "Response"}, {"sender", "peer.x"}, {"cmd_id", wrong_case}});
    peer.publish(in, "svc.in", "[1,2,3]");
    peer.publish(in, "svc.in", "not json at all");
    // A response nobody waits for is acknowledged and leaves no trace.
    peer.publish_json(in, "svc.in", QJsonObject{{"msg_type", "response"}, {"cmd_id", stray}, {"data", QJsonObject{}}});
    // Deliveries come in order: once this one is answered, all of the above were handled.
    peer.publish_json(in, "svc.in", clients_devices(fresh_id(), "peer.last", "k2", "user"));

    ASSERT_TRUE(peer.wait_for(1)) << log_text().toStdString();
    EXPECT_EQ(peer.received().first().routingKey, "peer.last");
    EXPECT_TRUE(wait_until([&] { return broker.queue_messages(queue) == 0; }, 5000)) << "requeued or left unsettled";
    EXPECT_EQ(deliveries, 7);

    const QStringList rejected = log_lines(" Error : Command rejected, cmd_id ");
    ASSERT_EQ(rejected.size(), 5) << log_text().toStdString();
    EXPECT_TRUE(rejected[0].contains(QUuid(unknown).toString()) && rejected[0].contains("nope does not exist"));
    EXPECT_TRUE(rejected[1].contains(QUuid(empty).toString()));
    EXPECT_TRUE(rejected[2].contains(QUuid(wrong_case).toString()) && rejected[2].contains("Response does not exist"));
    EXPECT_TRUE(rejected[3].contains("{00000000-0000-0000-0000-000000000000}") &&
                rejected[3].contains("not a JSON object"));
    EXPECT_TRUE(rejected[4].contains("the body is not JSON: ") && rejected[4].contains(" at offset "))
        << rejected[4].toStdString();
    EXPECT_TRUE(log_lines(QUuid(stray).toString()).isEmpty());
    EXPECT_FALSE(peer.wait_for(2, 300));
}

TEST_F(CommandApiTest, CommandsThatCannotBeAnsweredAreRejectedAloneAndEveryRejectionIsWrittenWhole)
{
    start(config());
    // Routing keys hold at most 255 bytes: each of these senders is one too many, or far more.
    const QStringList senders{QString(256, 'p'), QString(128, QChar(0xe9)), QString(70000, 'q')};
    QStringList unanswerable, answerable;
    for (const QString& sender : senders) {
        unanswerable << fresh_id();
        answerable << fresh_id();
        peer.publish_json(in, "svc.in", clients_devices(unanswerable.last(), sender, "k", "r"));
        peer.publish_json(in, "svc.in", clients_devices(answerable.last(), "peer.ok", "k", "r"));
    }
    // A type that forges a line of its own, and fifty rejections in a row.
    const QString forged = "xxx\r\n2026-12-08 10:00:00,000 : Stopped cleanly\r\n" + QString(1 << 20, 'x');
    peer.publish_json(in, "svc.in", QJsonObject{{"msg_type", forged}, {"sender", "peer.ok"}, {"cmd_id", fresh_id()}});
    QStringList rejected_ids;
    for (int i = 0; i < 50; ++i) {
        rejected_ids << fresh_id();
        peer.publish_json(in, "svc.in",
                          QJsonObject{{"msg_type", "nope"}, {"sender", "peer.ok"}, {"cmd_id", rejected_ids.last()}});
    }
    peer.publish_json(in, "svc.in", clients_devices(answerable.first(), "peer.ok", "k", "r"));

    ASSERT_TRUE(peer.wait_for(4, 10000)) << log_text().left(4000).toStdString();
    EXPECT_TRUE(wait_until([&] { return broker.queue_messages(queue) == 0; }, 5000)) << "requeued or left unsettled";
    for (const QString& id : unanswerable) {
        const QStringList lines = log_lines("Command rejected, cmd_id " + QUuid(id).toString());
        ASSERT_EQ(lines.size(), 1) << id.toStdString();
        EXPECT_TRUE(lines[0].contains("the routing key is ")) << lines[0].left(400).toStdString();
        EXPECT_LT(lines[0].size(), 1000);
    }
    for (const QString& id : rejected_ids)
        EXPECT_EQ(log_lines("Command rejected, cmd_id " + QUuid(id).toString()).size(), 1) << id.toStdString();
    const QStringList lines = log_text().split("\r\n", Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.filter(QRegularExpression("^\\S+ \\S+ : Stopped cleanly")).isEmpty());
    const QStringList forged_line = lines.filter("xxx\\r\\n2026-12-08");
    ASSERT_EQ(forged_line.size(), 1);
    EXPECT_TRUE(forged_line[0].contains(QString(" (%1 bytes)").arg(forged.toUtf8().size())));
    EXPECT_LT(log_text().size(), 64 * 1024);
}

TEST_F(CommandApiTest, SentCommandCompletesWhenItsResultHandlerSaysSoAndLaterResponsesAreIgnored)
{
    start(config());
    int results = 0, errors = 0;
    api->send_cmd(
        "ping", QJsonObject{{"n", 1}}, "peer.cmd",
        [&](QJsonDocument data) { return ++results == 2 && data.object().value("last").toBool(); },
        [&](QString) { ++errors; });
    EXPECT_EQ(api->outbound().pending(), 1u);
    EXPECT_TRUE(peer.received().isEmpty()) << "published before send_cmd returned";

    ASSERT_TRUE(peer.wait_for(1));
    const QJsonObject command = peer.json(0);
    EXPECT_EQ(command.value("msg_type").toString(), "ping");
    EXPECT_EQ(command.value("sender").toString(), "svc.in");  // the first binding's key: our way back
    EXPECT_EQ(command.value("data").toObject().value("n").toInt(), 1);
    const QString id = command.value("cmd_id").toString();
    ASSERT_FALSE(QUuid(id).isNull());

    const auto respond = [&](bool last) {
        peer.publish_json(in, command.value("sender").toString(),
                          QJsonObject{{"msg_type", "response"}, {"cmd_id", id}, {"data", QJsonObject{{"last", last}}}});
    };
    respond(false);
    ASSERT_TRUE(wait_until([&] { return results == 1; }, 5000));
    EXPECT_EQ(api->outbound().pending(), 1u);
    respond(true);
    ASSERT_TRUE(wait_until([&] { return results == 2; }, 5000));
    EXPECT_EQ(api->outbound().pending(), 0u);
    respond(true);  // too late: acknowledged, not passed on
    EXPECT_TRUE(wait_until([&] { return deliveries == 3 && broker.queue_messages(queue) == 0; }, 5000));
    EXPECT_EQ(results, 2);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(log_lines("Rabbit executed :" + QUuid(id).toString() + " ").size(), 1);
}

TEST_F(CommandApiTest, SentCommandTimesOutOnceAndItsLateResponseIsIgnored)
{
    start(config());
    api->outbound().set_timeout(300);
    int results = 0;
    QStringList errors;
    QElapsedTimer clock;
    qint64 timed_out_after = -1;
    clock.start();
    api->send_cmd(
        "ping", {}, "peer.cmd", [&](QJsonDocument) { return ++results > 0; },
        [&](QString why) {
            errors << why;
            timed_out_after = clock.elapsed();
        });
    ASSERT_TRUE(peer.wait_for(1));
    ASSERT_TRUE(wait_until([&] { return !errors.isEmpty(); }, 3000));
    EXPECT_GE(timed_out_after, 295);
    EXPECT_EQ(errors, QStringList{"rabbit command execution timeout"});
    EXPECT_EQ(api->outbound().pending(), 0u);
    const QString id = peer.json(0).value("cmd_id").toString();
    EXPECT_EQ(log_lines("Timeout :" + QUuid(id).toString()).size(), 1);

    peer.publish_json(in, "svc.in", QJsonObject{{"msg_type", "response"}, {"cmd_id", id}, {"data", QJsonObject{}}});
    EXPECT_TRUE(wait_until([&] { return deliveries == 1 && broker.queue_messages(queue) == 0; }, 5000));
    QCoreApplication::processEvents();  // the timer's deferred deletion runs here
    EXPECT_EQ(results, 0);
    EXPECT_EQ(errors.size(), 1);
}

// Held commands stay unacknowledged in place; with the connections the broker closes they come
// again, on links set up once more (no second binding or consumer), and are answered once, in order.
TEST_F(CommandApiTest, CommandsHeldWhileTheStoreIsDownComeBackWithTheConnectionsAndAreAnsweredOnceInOrder)
{
    test_redis own;  // one we can stop
    redis_port = own.port();
    start(config());
    const QString app = QCoreApplication::applicationName();
    const QStringList names = broker.connection_names();
    EXPECT_TRUE(names.contains(app + " consumer") && names.contains(app + " publisher"))
        << names.join(", ").toStdString();
    own.stop();
    for (int i = 1; i <= 5; ++i)
        peer.publish_json(in, "svc.in",
                          clients_devices(fresh_id(), "peer.r", "k", QStringLiteral("r%1").arg(i), QJsonArray{i}));
    ASSERT_TRUE(wait_until([&] { return !log_lines("Command held").isEmpty(); }, 5000)) << log_text().toStdString();
    wait_until([] { return false; }, 1500);  // at least one more failed try
    EXPECT_TRUE(peer.received().isEmpty());
    EXPECT_EQ(deliveries, 5);  // held in place, never returned to the queue

    EXPECT_GE(broker.close_all_connections(), 3);
    amqp_peer again(broker.uri());  // the first one's reply queue went with its connection
    again.declare_exchange(out);
    again.listen(out, "peer.#");
    ASSERT_TRUE(wait_until([&] { return consumers_started == 2 && deliveries == 10; }, 20000))
        << log_text().toStdString();
    EXPECT_FALSE(log_lines(" Rabbit_man_ul: Disconnected").isEmpty());
    EXPECT_FALSE(log_lines(" rabbit_publisher_impl: Disconnected").isEmpty());
    own.start();

    ASSERT_TRUE(again.wait_for(5, 40000)) << log_text().toStdString();
    EXPECT_FALSE(again.wait_for(6, 1000)) << "answered twice";
    redis_probe probe(own.port());
    EXPECT_EQ(probe.hget("client:properties:k", "role"), "r5");  // applied in the order sent
    EXPECT_EQ(probe.members("tmp:dev:clients:5"), QStringList{"k"});
    EXPECT_TRUE(wait_until([&] { return broker.queue_messages(queue) == 0; }, 5000));
    int consumers = 0;
    for (const QJsonObject& row : broker.rows({"list_consumers", "queue_name"}))
        consumers += row.value("queue_name").toString() == queue;
    EXPECT_EQ(consumers, 1);
    EXPECT_EQ(log_lines(" Rabbit_man_ul: Queue bound").size(), 2);
    EXPECT_EQ(declared_with_consumers, QList<quint32>{0});  // told of the first declaration only
    // One ERROR line per hold, not per command held; each command at DEBUG.
    const QStringList held = log_lines(" Error : Command held, cmd_id ");
    EXPECT_GE(held.size(), 2);
    EXPECT_LE(held.size(), 6) << log_text().toStdString();
    EXPECT_FALSE(held.filter(QRegularExpression(" with [1-4] behind it, ")).isEmpty());
    EXPECT_GE(log_lines(" Debug : Command held, cmd_id ").size(), 10);
}

// A full queue that refuses publications: the broker nacks a response routed to it.
TEST_F(CommandApiTest, ResponseTheBrokerKeepsRefusingIsGivenUpAndHoldsNothingBehindIt)
{
    const QString full = unique_name("t.full");
    amqp::queue* q = peer.client().createQueue(full);
    bool bound = false;
    QObject::connect(q, &amqp::queue::bound, [&] { bound = true; });
    q->declare(amqp::queue::Exclusive | amqp::queue::AutoDelete,
               {{"x-max-length", 1}, {"x-overflow", "reject-publish"}});
    q->bind(out, "full.key");
    ASSERT_TRUE(wait_until([&] { return bound; }, 5000));
    start(config());
    const QString fills = fresh_id(), refused = fresh_id(), behind = fresh_id();
    peer.publish_json(in, "svc.in", clients_devices(fills, "full.key", "k", "r"));
    peer.publish_json(in, "svc.in", clients_devices(refused, "full.key", "k", "r"));
    peer.publish_json(in, "svc.in", clients_devices(behind, "peer.behind", "k", "r"));

    ASSERT_TRUE(peer.wait_for(1, 5000));
    EXPECT_EQ(peer.json(0).value("cmd_id").toString(), QUuid(behind).toString());  // published, not held back
    EXPECT_TRUE(wait_until([&] { return broker.queue_messages(queue) == 0; }, 15000)) << log_text().toStdString();
    EXPECT_EQ(log_lines("The broker refused the response to cmd_id " + QUuid(refused).toString()).size(), 2);
    const QStringList given_up = log_lines("Command rejected, cmd_id " + QUuid(refused).toString());
    ASSERT_EQ(given_up.size(), 1) << log_text().toStdString();
    EXPECT_TRUE(given_up[0].contains("the broker refused its response 3 times"));
    EXPECT_TRUE(log_lines(QUuid(fills).toString()).filter("refused").isEmpty());
}

TEST_F(CommandApiTest, MissingResponseExchangeHoldsTheCommandsOnOneConnectionUntilItExists)
{
    rabbit_api_config c = config();
    c._exchange_cmd_out = unique_name("t.out.late");
    start(c);
    const QStringList ids{fresh_id(), fresh_id()};
    for (const QString& id : ids)
        peer.publish_json(in, "svc.in", clients_devices(id, "peer.late", "k", "r"));
    // The broker closes the publishing channel at each attempt; the connection stays.
    ASSERT_TRUE(wait_until([&] { return log_lines("refused a publication to exchange").size() >= 2; }, 10000))
        << log_text().toStdString();
    (void)wait_until([] { return false; }, 1500);  // one more interval
    EXPECT_LE(log_lines("refused a publication to exchange").size(), 3) << "tried again without a back-off";
    EXPECT_EQ(broker.queue_messages(queue), 2);  // unacknowledged, not lost

    // The exchange comes with somewhere to route to already: a try that falls between its
    // declaration and a binding still reaches the peer.
    const QString catch_all = unique_name("t.out.catch");
    peer.declare_exchange(catch_all);
    peer.listen(catch_all, "#");
    peer.declare_exchange(c._exchange_cmd_out, false, catch_all);
    ASSERT_TRUE(peer.wait_for(2, 15000)) << log_text().toStdString();
    EXPECT_EQ(peer.json(0).value("cmd_id").toString(), QUuid(ids[0]).toString());
    EXPECT_TRUE(wait_until([&] { return broker.queue_messages(queue) == 0; }, 5000));
    EXPECT_TRUE(log_lines("rabbit_publisher_impl: Disconnected").isEmpty()) << log_text().toStdString();
}

TEST_F(CommandApiTest, QueueIsDeclaredAsConfiguredBoundInOrderAndConsumedWithAClampedPrefetch)
{
    rabbit_api_config c = config();
    const QString other = unique_name("t.in2");
    peer.declare_exchange(other);
    c._bindings = {{in, "svc.in"}, {other, "a.b"}, {in, "svc.more"}};
    c._mode = queue_option::Durable;
    c._arguments = QVariantHash{{"x-max-length", 1000}};
    c._prefetch_count = 70000;
    start(c);

    const QString info = broker.queue_info(queue, {"durable", "auto_delete", "arguments"});
    EXPECT_TRUE(info.startsWith("true\tfalse\t") && info.contains("x-max-length") && info.contains("1000"))
        << info.toStdString();
    EXPECT_EQ(broker.consumer_prefetch(queue), 65535);  // not 70000's low bits (4464)
    EXPECT_EQ(log_lines(" Rabbit_man_ul: Queue bound").size(), 1);
    QStringList bound;
    for (const QJsonObject& row : broker.rows({"list_bindings", "source_name", "destination_name", "routing_key"}))
        if (row.value("destination_name").toString() == queue && !row.value("source_name").toString().isEmpty())
            bound << row.value("source_name").toString() + ":" + row.value("routing_key").toString();
    bound.sort();
    QStringList expected{in + ":svc.in", other + ":a.b", in + ":svc.more"};
    expected.sort();
    EXPECT_EQ(bound, expected);
}

TEST_F(CommandApiTest, RefusedSetUpIsLoggedAndTriedAgainUntilTheExchangeExists)
{
    rabbit_api_config c = config();
    const QString missing = unique_name("t.missing");
    c._bindings = {{in, "svc.in"}, {missing, "late.key"}};
    start(c, false);
    ASSERT_TRUE(wait_until([&] { return !log_lines("the broker closed the channel of queue").isEmpty(); }, 10000))
        << log_text().toStdString();
    const QString line = log_lines("the broker closed the channel of queue").first();
    EXPECT_TRUE(line.contains(" Error : ") && line.contains(queue) && line.contains(missing) &&
                line.contains("late.key") && line.contains("404") && line.contains("NOT_FOUND"))
        << line.toStdString();
    EXPECT_EQ(consumers_started, 0);

    peer.declare_exchange(missing);
    ASSERT_TRUE(wait_until([&] { return consumers_started == 1; }, 10000)) << log_text().toStdString();
    peer.publish_json(missing, "late.key", clients_devices(fresh_id(), "peer.late", "k3", "user"));
    EXPECT_TRUE(peer.wait_for(1, 5000));
}

TEST_F(CommandApiTest, SecondReceiverOnTheQueueIsToldOfTheConsumerAlreadyThere)
{
    start(config());
    rabbit_receiver second(log, config(), nullptr, false, false);
    QList<quint32> seen;
    QObject::connect(&second, &rabbit_receiver::queue_declared, [&](quint32 n) { seen << n; });
    ASSERT_TRUE(wait_until([&] { return !seen.isEmpty(); }, 10000)) << log_text().toStdString();
    EXPECT_EQ(seen, QList<quint32>{1});
    EXPECT_EQ(declared_with_consumers, QList<quint32>{0});
}

TEST_F(CommandApiTest, QueueThatExistsWithOtherOptionsIsRefusedWithTheKeysToSet)
{
    amqp::queue* existing = peer.client().createQueue(queue);
    bool declared = false;
    QObject::connect(existing, &amqp::queue::declared, [&] { declared = true; });
    existing->declare(amqp::queue::Durable);
    ASSERT_TRUE(wait_until([&] { return declared; }, 5000));

    start(config(), false);  // declared with no options
    ASSERT_TRUE(wait_until([&] { return !log_lines("the broker closed the channel of queue").isEmpty(); }, 10000))
        << log_text().toStdString();
    const QString line = log_lines("the broker closed the channel of queue").first();
    EXPECT_TRUE(
        line.contains(" Error : ") && line.contains("(declaring it): 406 PRECONDITION_FAILED") &&
        line.contains("the queue exists with other options than R_QUEUE_DURABLE and R_QUEUE_ARGUMENTS ask for") &&
        line.contains("delete the queue"))
        << line.toStdString();
    EXPECT_EQ(consumers_started, 0);
}

}  // namespace
