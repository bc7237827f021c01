#include "amqp_backoff.h"
#include "amqp_frames.h"
#include "amqp_negotiation.h"
#include "amqp_uri.h"
#include "broker_link_log.h"
#include "command_envelope.h"
#include "json_scan.h"
#include "queue_refusal.h"
#include "rabbit_receiver.h"

#include <QJsonArray>

#include <amqp_tcp_socket.h>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

TEST(CommandEnvelope, ReadsEachKeyByItsRules)
{
    const model::command c = envelope::read(json(
        R"({"msg_type":"clients_devices","sender":"peer.key","cmd_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","data":[1,2],"extra":1})"));
    EXPECT_EQ(c._type, "clients_devices");
    EXPECT_EQ(c._sender, "peer.key");
    EXPECT_EQ(c._id.toString(), "{6f9619ff-8b86-d011-b42d-00c04fc964ff}");  // braced, lower case
    ASSERT_TRUE(c._data.isArray());
    EXPECT_EQ(c._data.array().size(), 2);

    const model::command odd =
        envelope::read(json(R"({"msg_type":5,"sender":null,"cmd_id":"not-a-uuid","data":"text"})"));
    EXPECT_TRUE(odd._type.isEmpty());
    EXPECT_TRUE(odd._sender.isEmpty());
    EXPECT_TRUE(odd._id.isNull());
    EXPECT_TRUE(odd._data.isNull());

    EXPECT_TRUE(envelope::read(json(R"({"data":{"a":1}})"))._data.isObject());
    EXPECT_TRUE(envelope::read(QJsonObject())._id.isNull());
}

// A large body's "data" array is checked and left as text; a body the scan does not take is read
// by Qt as any other, with Qt's verdict.
TEST(CommandEnvelope, LargeBodysDataArrayIsLeftAsText)
{
    QByteArray data = "[";
    while (data.size() < 64 * 1024)
        data += R"({"api_key":"k\u00e9","modem_ids":[1,2.5e1],"station_ids":[]},)";
    data += "7]";
    const QByteArray body = R"({"msg_type":"clients_devices","sender":"s","data":)" + data + R"(,"cmd_id":"x"})";
    const delivery d = read_delivery(1, "k", body);
    EXPECT_TRUE(d.problem.isEmpty());
    EXPECT_EQ(QByteArray(d.command._data_text.begin(), d.command._data_text.size), data);
    EXPECT_TRUE(d.json.isEmpty());
    EXPECT_EQ(d.command._sender, "s");
    EXPECT_EQ(command_data(d.command), QJsonDocument::fromJson(data));
    // A small body too, its keys spelt with escapes, its members as envelope::read reads them.
    const QByteArray small_body =
        R"({"d\u0061ta":[1],"cmd_id":"{6f9619ff-8b86-d011-b42d-00c04fc964ff}x","msg\u005ftype":"a\tb","sender":7})";
    const delivery small = read_delivery(4, "k", small_body);
    EXPECT_EQ(QByteArray(small.command._data_text.begin(), small.command._data_text.size), "[1]");
    EXPECT_EQ(small.command._data_text.elements, 1);
    const model::command by_qt = envelope::read(QJsonDocument::fromJson(small_body).object());
    EXPECT_EQ(small.command._id, by_qt._id);
    EXPECT_FALSE(small.command._id.isNull());
    EXPECT_EQ(small.command._type, "a\tb");
    EXPECT_TRUE(small.command._sender.isNull());
    // A member read here given twice is Qt's to read: the last one counts.
    const delivery twice = read_delivery(5, "k", R"({"data":[],"sender":"a","sender":"b"})");
    EXPECT_EQ(twice.command._sender, "b");

    // "1." is Qt's own reading of a number; "[1,]" is not JSON.
    QByteArray qt_only = body;
    const delivery lax = read_delivery(2, "k", qt_only.replace("7]", "1.]"));
    EXPECT_TRUE(lax.command._data_text.isEmpty());
    EXPECT_TRUE(lax.command._data.isArray());
    QByteArray broken = body;
    QJsonParseError error{};
    QJsonDocument::fromJson(broken.replace("7]", "1,]"), &error);
    const delivery refused = read_delivery(3, "k", broken);
    EXPECT_TRUE(refused.command._data_text.isEmpty());
    EXPECT_EQ(refused.problem,
              QStringLiteral("the body is not JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset));
}

TEST(CommandEnvelope, OnlyTheExactTypeResponseIsAResponse)
{
    EXPECT_TRUE(envelope::is_response(envelope::read(json(R"({"msg_type":"response"})"))));
    EXPECT_FALSE(envelope::is_response(envelope::read(json(R"({"msg_type":"Response"})"))));
    EXPECT_FALSE(envelope::is_response(envelope::read(json(R"({"msg_type":"response "})"))));
}

TEST(CommandEnvelope, ResponseCarriesExactlyTypeIdAndData)
{
    const QUuid id("{6f9619ff-8b86-d011-b42d-00c04fc964ff}");
    const QJsonObject r =
        QJsonDocument::fromJson(envelope::wire_text(envelope::response(id, json(R"({"ok":true})")))).object();
    EXPECT_EQ(r.keys(), (QStringList{"cmd_id", "data", "msg_type"}));
    EXPECT_EQ(r.value("msg_type").toString(), "response");
    EXPECT_EQ(r.value("cmd_id").toString(), "{6f9619ff-8b86-d011-b42d-00c04fc964ff}");
    EXPECT_TRUE(r.value("data").toObject().value("ok").toBool());
    EXPECT_FALSE(envelope::wire_text(envelope::response(id, {})).contains(' '));  // compact
    for (const QJsonObject& data :
         {QJsonObject(), json(R"({"result":false,"reason":"a \"quoted\"\n\u00e9 \u2028 reason","n":[1.5,null]})"),
          json(R"({"result":true,"reason":"</a b/>~ '","none":null,"":""})"), json(R"({"result":"\u007f"})")})
        for (const QUuid& each : {id, QUuid(), QUuid("{0a0b0c0d-e0f0-0001-a2b3-c4d5e6f7a8b9}")})
            EXPECT_EQ(envelope::response_text(each, data), envelope::wire_text(envelope::response(each, data)));

    const QJsonObject c = envelope::command("t", "me", id, QJsonArray{1});
    EXPECT_EQ(c.keys(), (QStringList{"cmd_id", "data", "msg_type", "sender"}));
    EXPECT_EQ(c.value("sender").toString(), "me");
}

// The frames we gather for one write are the bytes the library itself would have sent.
TEST(AmqpFrames, GatheredFramesAreByteForByteWhatTheLibrarySends)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    amqp_connection_state_t state = amqp_new_connection();
    const int room = 1 << 20;  // what the library sends waits in the socket until read
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    amqp_tcp_socket_set_sockfd(amqp_tcp_socket_new(state), fds[0]);

    const QByteArray body(2 * amqp_get_frame_max(state), 'b');  // three body frames
    const auto send_all = [&](amqp::frame_out& out) {
        amqp_basic_ack_t ack{(quint64(1) << 40) + 7, 1};
        EXPECT_EQ(out.method(3, AMQP_BASIC_ACK_METHOD, &ack), AMQP_STATUS_OK);
        amqp_basic_properties_t properties{};
        properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
        properties.content_type = amqp_cstring_bytes("application/json");
        EXPECT_EQ(out.publish(65535, amqp_cstring_bytes("replies"), amqp_cstring_bytes("peer.key"), properties,
                              amqp_bytes_t{static_cast<size_t>(body.size()), const_cast<char*>(body.constData())}),
                  AMQP_STATUS_OK);
        EXPECT_EQ(out.publish(1, amqp_empty_bytes, amqp_empty_bytes, properties, amqp_empty_bytes), AMQP_STATUS_OK);
        amqp_queue_declare_t declare{};
        declare.queue = amqp_cstring_bytes("q");
        declare.durable = 1;
        EXPECT_EQ(out.method(2, AMQP_QUEUE_DECLARE_METHOD, &declare), AMQP_STATUS_OK);
    };
    amqp::frame_out direct(state, nullptr);
    send_all(direct);
    QByteArray sent;
    char piece[4096];
    for (ssize_t n; (n = ::recv(fds[1], piece, sizeof piece, MSG_DONTWAIT)) > 0;)
        sent.append(piece, static_cast<int>(n));

    QByteArray gathered("earlier");
    amqp::frame_out buffered(state, &gathered);
    send_all(buffered);
    EXPECT_EQ(gathered.mid(7), sent);
    EXPECT_GT(sent.size(), body.size());

    qint64 frames = 0;
    for (qint64 at = 7; at < gathered.size(); ++frames)
        at += amqp::frame_length(gathered.constData() + at, gathered.size() - at);
    EXPECT_EQ(frames, 1 + 5 + 2 + 1);  // ack; publish, header, three bodies; publish, header; declare

    amqp_destroy_connection(state);  // closes fds[0]
    ::close(fds[1]);
}

TEST(AmqpUri, PasswordsAreRedactedAndTheRestKept)
{
    EXPECT_EQ(amqp::redact_password("amqp://guest:secret@localhost/"), "amqp://guest:***@localhost/");
    EXPECT_EQ(amqp::redact_password("amqps://u:p%40ss@host:5671/%2f"), "amqps://u:***@host:5671/%2f");
    EXPECT_EQ(amqp::redact_password("amqp://u:@host/"), "amqp://u:***@host/");
    EXPECT_EQ(amqp::redact_password("amqp://user@host/"), "amqp://user@host/");
    EXPECT_EQ(amqp::redact_password("amqp://host:5672/v"), "amqp://host:5672/v");  // a port is no password
    EXPECT_EQ(amqp::redact_password("amqp://h:5672, amqp://u:p@h2/,amqps://u:q,r@h3"),
              "amqp://h:5672, amqp://u:***@h2/,amqps://u:***@h3");
    EXPECT_EQ(amqp::redact_password("amqp://u:pa/ss@h/, amqp://u:p@ss@h2:5/v"), "amqp://u:***@h/, amqp://u:***@h2:5/v");
    EXPECT_EQ(amqp::redact_password("amqp://u:pa, amqp://h"), "amqp://u:***, amqp://h");  // refused, still masked
}

TEST(AmqpUri, ListsSplitAtCommasWithoutSpacesOrEmptyItems)
{
    EXPECT_EQ(amqp::split_uris(" amqp://a:1/ ,, amqps://u:p@b/%2F ,"),
              (QStringList{"amqp://a:1/", "amqps://u:p@b/%2F"}));
    EXPECT_EQ(amqp::split_uris("amqp://guest:guest@localhost/"), QStringList{"amqp://guest:guest@localhost/"});
    EXPECT_TRUE(amqp::split_uris(" , ").isEmpty());
}

TEST(AmqpUri, PartsAreDecodedAndDefaultsFilled)
{
    amqp::endpoint e;
    QString why;
    ASSERT_TRUE(amqp::parse_uri("amqp://guest:guest@localhost/", &e, &why));
    EXPECT_FALSE(e.tls);
    EXPECT_EQ(e.port, 5672);
    EXPECT_EQ(e.vhost, "");  // "/" then nothing: the empty vhost

    ASSERT_TRUE(amqp::parse_uri("amqps://u%3Ax:p%40w@broker:1234/%2Fprod", &e, &why));
    EXPECT_TRUE(e.tls);
    EXPECT_EQ(e.user, "u:x");
    EXPECT_EQ(e.password, "p@w");
    EXPECT_EQ(e.host, "broker");
    EXPECT_EQ(e.port, 1234);
    EXPECT_EQ(e.vhost, "/prod");

    ASSERT_TRUE(amqp::parse_uri("amqps://broker", &e, &why));
    EXPECT_EQ(e.port, 5671);
    EXPECT_EQ(e.vhost, "/");
    EXPECT_EQ(e.user, "guest");

    EXPECT_FALSE(amqp::parse_uri("http://broker/", &e, &why));
    EXPECT_FALSE(why.isEmpty());
}

TEST(AmqpNegotiation, TuneTakesTheBrokersLowerLimitsAndAHeartbeatOfTenToFifteenSeconds)
{
    EXPECT_EQ(amqp::choose_tune(0, 0, 0), (amqp::tune_values{2047, 131072, 15}));  // no limits proposed
    EXPECT_EQ(amqp::choose_tune(100, 4096, 60), (amqp::tune_values{100, 4096, 15}));
    EXPECT_EQ(amqp::choose_tune(65535, 1 << 20, 12), (amqp::tune_values{2047, 131072, 12}));
    EXPECT_EQ(amqp::choose_tune(1, 8192, 5).heartbeat, 15);
}

TEST(AmqpNegotiation, StartOkCarriesThePlainResponseAndTheNameOnlyWhenGiven)
{
    EXPECT_EQ(amqp::plain_response("u", "p@w"), QByteArray("\0u\0p@w", 6));
    EXPECT_EQ(amqp::client_properties("corvel consumer").value("connection_name").toString(), "corvel consumer");
    EXPECT_FALSE(amqp::client_properties(QString()).contains("connection_name"));
    EXPECT_TRUE(amqp::client_properties(QString()).value("capabilities").toHash().value("connection.blocked").toBool());
}

TEST(BrokerLinkLog, OnlyAmqpsBrokersLeftUncheckedOnPurposeGetTheWarning)
{
    amqp::tls_settings unchecked;
    unchecked.verify = amqp::tls_verify::none;
    EXPECT_TRUE(unchecked_tls_warning("amqp://a/, AMQPS://b/", unchecked).contains("R_TLS_VERIFY=none"));
    EXPECT_TRUE(unchecked_tls_warning("amqps://b/", amqp::tls_settings{}).isEmpty());  // checked by default
    EXPECT_TRUE(unchecked_tls_warning("amqp://a/, amqp://b/", unchecked).isEmpty());
}

TEST(PrefetchWindow, CountsBeyondSixteenBitsTakeTheLargestWindow)
{
    EXPECT_EQ(rabbit_receiver::prefetch_window(0), 0);  // no limit, as configured
    EXPECT_EQ(rabbit_receiver::prefetch_window(100), 100);
    EXPECT_EQ(rabbit_receiver::prefetch_window(65535), 65535);
    EXPECT_EQ(rabbit_receiver::prefetch_window(65536), 65535);  // not 0, which would lift the limit
    EXPECT_EQ(rabbit_receiver::prefetch_window(-1), 65535);     // a huge unsigned value read back
}

TEST(QueueRefusal, OptionsTheBrokerRefusesAreExplainedWithTheKeysThatFixThem)
{
    const QString inequivalent = "PRECONDITION_FAILED - inequivalent arg 'durable' for queue 'q' in vhost '/': "
                                 "received 'false' but current is 'true'";
    const QString exists = refusal_advice(setup_step::declaring, 406, inequivalent);
    EXPECT_TRUE(exists.contains("the queue exists with other options") && exists.contains("R_QUEUE_DURABLE") &&
                exists.contains("R_QUEUE_ARGUMENTS") && exists.contains("delete the queue"))
        << exists.toStdString();
    const QString invalid = refusal_advice(setup_step::declaring, 406,
                                           "PRECONDITION_FAILED - invalid property 'non-durable' for queue 'q'");
    EXPECT_TRUE(invalid.contains("does not accept") && invalid.contains("R_QUEUE_ARGUMENTS")) << invalid.toStdString();
    EXPECT_TRUE(refusal_advice(setup_step::binding, 406, inequivalent).isEmpty());
    EXPECT_TRUE(refusal_advice(setup_step::declaring, 404, "NOT_FOUND - no queue 'q'").isEmpty());
    EXPECT_TRUE(refusal_advice(setup_step::binding, 404, "NOT_FOUND - no exchange 'x' in vhost '/'")
                    .contains("--declare-configured-exchanges"));

    const QString deprecated = "INTERNAL_ERROR - Feature `transient_nonexcl_queues` is deprecated.";
    const QString transient = refusal_advice(setup_step::declaring, 541, deprecated);
    EXPECT_TRUE(transient.contains("neither durable nor exclusive") && transient.contains("R_QUEUE_DURABLE=true"))
        << transient.toStdString();
    EXPECT_EQ(connection_error_advice(setup_step::declaring, "the broker closed the connection: 541 " + deprecated),
              transient);
    EXPECT_TRUE(
        connection_error_advice(setup_step::declaring, "the broker closed the connection: 320 CONNECTION_FORCED - bye")
            .isEmpty());
    EXPECT_TRUE(connection_error_advice(setup_step::declaring, "connection refused: 541 " + deprecated).isEmpty());
}

TEST(Backoff, DoublesFromOneSecondUpToThirtyAndResets)
{
    amqp::backoff b;
    std::vector<int> delays;
    for (int i = 0; i < 7; ++i)
        delays.push_back(b.next());
    EXPECT_EQ(delays, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    b.reset();
    EXPECT_EQ(b.next(), 1000);

    amqp::backoff reconnect{amqp::backoff::first_ms, amqp::client::reconnect_last_ms};  // broker connections
    for (int expected : {1000, 2000, 4000, 5000, 5000})
        EXPECT_EQ(reconnect.next(), expected);
}

}  // namespace
