/*
 * Checks how Kubernetes API answers turn into records and how records go back out as JSON. The
 * tests feed literal JSON to Codec's decoders for single objects, lists, watch events and Status
 * bodies, then check fields, the re-encoded body or the error text. The round-trip tests decode,
 * change modelled fields, encode and compare parsed JSON, so key order and spacing do not matter.
 * The Keep argument of list and event decoding decides what stays with a record, which in digest
 * form can no longer be encoded. The last test drives WatchLineBuffer, which cuts a byte stream
 * into lines for a callback.
 */
#include "pkg/k8s/codec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/k8s/encoding.h"

namespace qv::k8s {
namespace {

using Json = nlohmann::json;

// A service account as the API returns it, with fields the records do not model.
const char* kServiceAccount = R"({"kind":"ServiceAccount","apiVersion":"v1",
 "metadata":{"name":"default","namespace":"ns1","uid":"u-1","resourceVersion":"42",
   "creationTimestamp":"2024-01-02T03:04:05Z","labels":{"l":"v"},"finalizers":["x/y"],
   "ownerReferences":[{"apiVersion":"v1","kind":"ConfigMap","name":"o","uid":"o-1"}],
   "managedFields":[{"manager":"kubectl","operation":"Update","apiVersion":"v1","fieldsType":"FieldsV1","fieldsV1":{"f:secrets":{}}}]},
 "secrets":[{"name":"default-token-abc"}],"automountServiceAccountToken":false,
 "imagePullSecrets":[{"name":"a"}],"futureField":{"nested":[1,2,3]}})";

// Guards the read-modify-write path. A Kubernetes update replaces the whole object, so a field
// that Encode left out of the body, such as the secrets list or the finalizers, would be lost on
// the server.
TEST(Codec, ServiceAccountUpdateKeepsUnmodelledFields) {
  auto sa = Codec::Decode<ServiceAccount>(kServiceAccount);
  ASSERT_TRUE(sa.ok()) << sa.error().message();
  EXPECT_EQ(sa->metadata.name, "default");
  EXPECT_EQ(sa->metadata.resourceVersion, "42");
  EXPECT_EQ(sa->metadata.labels.at("l"), "v");
  ASSERT_EQ(sa->imagePullSecrets.size(), 1u);
  sa->imagePullSecrets.push_back({"dorvo-auth"});

  auto body = Codec::Encode(*sa, "ns1");
  ASSERT_TRUE(body.ok()) << body.error().message();
  Json want = Json::parse(kServiceAccount);
  // In nlohmann's brace syntax a list of string-keyed pairs becomes an object, so each inner group
  // here is an object with the one key "name". Array order counts in the comparison: the entry
  // that was read must stay ahead of the appended one.
  want["imagePullSecrets"] = Json::array({{{"name", "a"}}, {{"name", "dorvo-auth"}}});
  EXPECT_EQ(Json::parse(*body), want);  // everything else exactly as read
}

// Nothing was decoded here, so there is no original to carry over: Encode has to supply apiVersion
// and kind itself and take the namespace from its second argument. The comparison is exact, so an
// empty labels map or an unset field written as null would fail it.
TEST(Codec, FreshServiceAccountCarriesOnlyWhatIsSet) {
  ServiceAccount sa;
  sa.metadata.name = "default";
  sa.metadata.annotations["a"] = "b";
  sa.imagePullSecrets = {{"dorvo-auth"}};
  auto body = Codec::Encode(sa, "ns1");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(Json::parse(*body), Json::parse(R"({"apiVersion":"v1","kind":"ServiceAccount",
    "metadata":{"name":"default","namespace":"ns1","annotations":{"a":"b"}},"imagePullSecrets":[{"name":"dorvo-auth"}]})"));
}

TEST(Codec, SecretDataIsBinaryAndRoundTrips) {
  // The explicit length is needed because the literal begins with a NUL byte, where a plain C
  // string would end at once. Ten bytes take the four binary ones and the six characters after
  // them. The bytes 0xfe and 0xff also make it invalid UTF-8, so it could not pass through JSON
  // without base64.
  std::string raw("\x00\x01\xfe\xff{\"json\"}", 10);
  // The braces follow nlohmann's rule: a list made only of pairs with a string first becomes an
  // object, anything else an array. So annotations is an object with the key "k", while finalizers
  // is an array holding "f".
  Json in = {{"kind", "Secret"}, {"apiVersion", "v1"},
             {"metadata", {{"name", "s"}, {"namespace", "n"}, {"uid", "u"}, {"resourceVersion", "7"},
                           {"annotations", {{"k", "v"}}}, {"finalizers", {"f"}}}},
             {"type", "Opaque"}, {"immutable", false}, {"data", {{"bin", Base64Encode(raw)}, {"x", "eA=="}}}};
  // Decoding yields raw bytes and encoding turns them into base64 again. "eA==" stands for the
  // single byte "x".
  auto s = Codec::Decode<Secret>(in.dump());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->data.at("bin"), raw);
  EXPECT_EQ(s->type, "Opaque");
  s->data.erase("x");
  // Emptying the map must remove the annotations key from the body altogether. Merging only the
  // entries that are present would let the old annotation come back from the original, and an
  // empty object would not match either.
  s->metadata.annotations.clear();
  auto body = Codec::Encode(*s, "n");
  ASSERT_TRUE(body.ok());
  Json want = in;
  want["data"].erase("x");
  want["metadata"].erase("annotations");
  EXPECT_EQ(Json::parse(*body), want);
}

// In digest form a secret keeps a hash of its data in place of the data, so two versions can be
// compared for change without holding the values.
TEST(Codec, SecretsInDigestFormHoldNoDataAndCannotBeWrittenBack) {
  // "dG9rZW4=" is "token", "b3RoZXI=" is "other"
  std::string list = R"({"kind":"SecretList","apiVersion":"v1","metadata":{"resourceVersion":"9","continue":"tok"},
    "items":[{"metadata":{"name":"a","namespace":"n","uid":"u","resourceVersion":"5","annotations":{"qv":"true"}},"type":"Opaque","data":{"k":"dG9rZW4="}},
             {"metadata":{"name":"b","namespace":"n"},"data":{"k":"dG9rZW4="}},
             {"metadata":{"name":"c","namespace":"n"},"data":{"k":"b3RoZXI="}},
             {"metadata":{"name":"d","namespace":"n"},"data":{"kt":"b2tlbg=="}}]})";
  auto page = Codec::DecodeList<Secret>(list, Keep::kDigest);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->resourceVersion, "9");
  EXPECT_EQ(page->continueToken, "tok");
  ASSERT_EQ(page->items.size(), 4u);
  const Secret& s = *page->items[0];
  EXPECT_EQ(s.metadata.annotations.at("qv"), "true");
  EXPECT_TRUE(s.data.empty());
  // The expected digest is computed from "token", not from its base64 text, so the decoder has to
  // hash the decoded bytes.
  EXPECT_EQ(s.dataDigest, DataDigest({{"k", "token"}}));
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(s.dataDigest.size(), 64u);
  EXPECT_EQ(page->items[1]->dataDigest, s.dataDigest);  // the same data
  EXPECT_NE(page->items[2]->dataDigest, s.dataDigest);  // another value
  // Joined without framing, "k" and "token" give the same text as "kt" and "oken". Only the
  // lengths that DataDigest hashes in front of each part, 1 and 5 against 2 and 4, keep the two
  // maps apart.
  EXPECT_NE(page->items[3]->dataDigest, s.dataDigest);  // the same bytes split otherwise
  EXPECT_TRUE(s.original.metadataOnly());
  // With the values gone, a body built from this record could wipe the secret's data on the
  // server, so Encode has to fail instead of sending what is left.
  EXPECT_FALSE(Codec::Encode(s, "n").ok());
}

TEST(Codec, LeaseTimesAndOptionalFields) {
  auto l = Codec::Decode<Lease>(R"({"kind":"Lease","apiVersion":"coordination.k8s.io/v1","metadata":{"name":"lock","namespace":"kube-system","resourceVersion":"3"},
    "spec":{"holderIdentity":"host-a","leaseDurationSeconds":15,"renewTime":"2024-01-02T03:04:05.250000Z","leaseTransitions":2}})");
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->holderIdentity, "host-a");
  EXPECT_EQ(l->leaseDurationSeconds, 15);
  // A missing time stays an empty optional, so a lease that was never acquired cannot be mistaken
  // for one acquired at the epoch.
  EXPECT_FALSE(l->acquireTime.has_value());
  ASSERT_TRUE(l->renewTime.has_value());
  EXPECT_EQ(FormatMicroTime(*l->renewTime), "2024-01-02T03:04:05.250000Z");
  // Only the holder changes. The renew time must come back with all six fraction digits, the
  // absent acquireTime must not appear even as null, and the resourceVersion must stay, because
  // the API server uses it to detect a concurrent update.
  l->holderIdentity = "host-b";
  auto body = Codec::Encode(*l, "kube-system");
  ASSERT_TRUE(body.ok());
  auto j = Json::parse(*body);
  EXPECT_EQ(j["spec"]["holderIdentity"], "host-b");
  EXPECT_EQ(j["spec"]["renewTime"], "2024-01-02T03:04:05.250000Z");
  EXPECT_FALSE(j["spec"].contains("acquireTime"));
  EXPECT_EQ(j["metadata"]["resourceVersion"], "3");
}

TEST(Codec, MalformedAnswersAreErrors) {
  // The inputs fail at different depths: text that is not JSON, a root that is not an object,
  // wrong types within metadata, a missing name, a bad time, data that is not base64 or not a
  // string, and finally text after the object or an object cut short.
  const char* objects[] = {
      "",
      "not json",
      "[]",
      "{\"metadata\":\"x\"}",
      "{\"metadata\":{\"name\":5}}",
      "{\"metadata\":{\"uid\":\"u\"}}",  // no name
      "{\"metadata\":{\"name\":\"s\",\"labels\":[1]}}",
      "{\"metadata\":{\"name\":\"s\",\"creationTimestamp\":\"yesterday\"}}",
      "{\"metadata\":{\"name\":\"s\"},\"data\":{\"k\":\"***\"}}",
      "{\"metadata\":{\"name\":\"s\"},\"data\":{\"k\":1}}",
      "{\"metadata\":{\"name\":\"s\"}} trailing",
      "{\"metadata\":{\"name\":\"s\"",
  };
  for (const char* o : objects) {
    EXPECT_FALSE(Codec::Decode<Secret>(o).ok()) << o;
  }
  // A modelled field of the wrong JSON type is an error, not a field to skip: an object where a
  // list belongs, or the string "15" where a number belongs.
  EXPECT_FALSE(Codec::Decode<ServiceAccount>(R"({"metadata":{"name":"d"},"imagePullSecrets":{"name":"x"}})").ok());
  EXPECT_FALSE(Codec::Decode<Lease>(R"({"metadata":{"name":"d"},"spec":{"leaseDurationSeconds":"15"}})").ok());
  // A list needs an items key, and one bad item fails the whole page. Dropping the item instead
  // would make an existing object look deleted to whoever compares the page with earlier state.
  const char* lists[] = {"{}", R"({"items":{}})", R"({"items":[1]})", R"({"items":[{"metadata":{}}]})", "[1,2]"};
  for (const char* l : lists) {
    EXPECT_FALSE(Codec::DecodeList<Namespace>(l, Keep::kModelled).ok()) << l;
  }
  // Go writes a nil slice as null, so null items means an empty page, unlike a missing items key.
  EXPECT_TRUE(Codec::DecodeList<Namespace>(R"({"items":null,"metadata":{}})", Keep::kModelled).ok());
  // An event needs both a known type and an object. The fourth input has both and is still refused
  // because its type comes after the object, so the order of the keys matters to the decoder.
  const char* events[] = {"{}", R"({"type":"ADDED"})", R"({"type":"EXPLODED","object":{"metadata":{"name":"a"}}})",
                          R"({"object":{"metadata":{"name":"a"}},"type":"ADDED"})", R"({"type":"ADDED","object":[]})"};
  for (const char* e : events) {
    EXPECT_FALSE(Codec::DecodeEvent<Namespace>(e, Keep::kModelled).ok()) << e;
  }
}

TEST(Codec, WatchEvents) {
  // With Keep::kOriginal the event's record also holds the object's JSON, which is how the secrets
  // list can be read back below.
  auto ev = Codec::DecodeEvent<ServiceAccount>(
      R"({"type":"MODIFIED","object":{"kind":"ServiceAccount","metadata":{"name":"default","namespace":"n","resourceVersion":"12"},"secrets":[{"name":"t"}]}})",
      Keep::kOriginal);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->type, EventType::kModified);
  EXPECT_EQ(ev->resourceVersion, "12");
  ASSERT_NE(Codec::OriginalJSON(ev->object->original), nullptr);
  EXPECT_EQ(Json::parse(*Codec::OriginalJSON(ev->object->original))["secrets"][0]["name"], "t");

  // A bookmark only reports how far the watch has come, so its object has a resourceVersion and no
  // name. The rule that an object must be named cannot apply to this event type.
  auto bm = Codec::DecodeEvent<Secret>(R"({"type":"BOOKMARK","object":{"kind":"Secret","metadata":{"resourceVersion":"99"}}})",
                                       Keep::kDigest);
  ASSERT_TRUE(bm.ok()) << bm.error().message();
  EXPECT_EQ(bm->type, EventType::kBookmark);
  EXPECT_EQ(bm->resourceVersion, "99");

  auto gone = Codec::DecodeEvent<Secret>(
      R"({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"too old resource version: 5, oldest 90","reason":"Expired","code":410}})",
      Keep::kDigest);
  // An ERROR event carries a Status in place of a Secret, so it comes back as the decode's error.
  // The caller learns from IsGone that its resourceVersion has expired.
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsGone(gone.error()));
  EXPECT_EQ(gone.error().message(), "too old resource version: 5, oldest 90");
}

// The HTTP code alone does not decide the kind of error. The two 409 rows differ only by reason,
// and a 404 counts as not found only when a Status says NotFound: an HTML page or a Status without
// a reason may mean that the path is wrong, not that the object is absent.
TEST(Codec, StatusErrors) {
  struct Case {
    long http;
    std::string body;
    bool notFound, exists, conflict, gone;
    std::string text;
  } cases[] = {
      {404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"secrets \"dorvo-auth\" not found","reason":"NotFound","code":404})",
       true, false, false, false, "secrets \"dorvo-auth\" not found"},
      {409, R"({"kind":"Status","message":"secrets \"s\" already exists","reason":"AlreadyExists","code":409})", false, true,
       false, false, "secrets \"s\" already exists"},
      {409, R"({"kind":"Status","message":"the object has been modified","reason":"Conflict","code":409})", false, false,
       true, false, "the object has been modified"},
      {410, R"({"kind":"Status","message":"The provided continue parameter is too old","reason":"Expired","code":410})",
       false, false, false, true, "The provided continue parameter is too old"},
      {404, "<html>not found</html>", false, false, false, false, "the server responded with status 404: <html>not found</html>"},
      {404, R"({"kind":"Status","message":"the server could not find the requested resource","code":404})", false, false,
       false, false, "the server could not find the requested resource"},
      {500, "", false, false, false, false, "the server responded with status 500"},
      {422, R"({"kind":"Status","message":"Secret \"s\" is invalid","reason":"Invalid","code":422})", false, false, false,
       false, "Secret \"s\" is invalid"},
  };
  for (const auto& c : cases) {
    auto err = Codec::StatusError(c.http, c.body);
    ASSERT_FALSE(err.ok());
    // A Status message is used as it stands. Any other body is appended to a text naming the HTTP
    // status, and an empty body leaves that text without a colon at its end.
    EXPECT_EQ(err.message(), c.text);
    auto wrapped = errors::Wrap("failed to get secret", err);  // the predicates hold through wrapping
    EXPECT_EQ(IsNotFound(wrapped), c.notFound) << c.body;
    EXPECT_EQ(IsAlreadyExists(wrapped), c.exists) << c.body;
    EXPECT_EQ(IsConflict(wrapped), c.conflict) << c.body;
    EXPECT_EQ(IsGone(wrapped), c.gone) << c.body;
  }
}

// Texts from an answer, a Status message or a plain body, go into log records and gRPC responses:
// they are cut to kMaxErrorText with an ellipsis, on a character boundary, with control characters
// and stray bytes escaped; the reason still decides the kind.
TEST(Codec, ErrorTextsFromAnswersAreCutAndEscaped) {
  // The code in the body is fixed at 500 even for the row sent with HTTP 404, so that row is
  // recognized as not found without help from the body's code.
  auto status = [](const std::string& message, const std::string& reason = "InternalError") {
    return nlohmann::json{{"kind", "Status"}, {"message", message}, {"reason", reason}, {"code", 500}}.dump();
  };
  const std::string atBound(Codec::kMaxErrorText, 'm');
  // The three dots count toward the limit, which leaves kMaxErrorText - 3 bytes for the text
  // itself.
  const std::string cut = std::string(Codec::kMaxErrorText - 3, 'm') + "...";
  const std::string prefix = "the server responded with status 502: ";
  // The rows around the bound work on escaped lengths. Take kMaxErrorText - 4 letters, a newline
  // and three more letters: the newline becomes two bytes, so the text is one byte too long and
  // must be cut. Only one byte of room is left before the dots, so the escape is dropped whole and
  // the result ends one byte short of the limit. The three-byte euro sign goes the same way. A NUL
  // grows to four bytes and passes both marks in one step.
  struct Case {
    const char* name;
    long http;
    std::string body;
    std::string text;
    bool notFound = false;
  } cases[] = {
      {"status message at the bound", 500, status(atBound), atBound},
      {"status message one past", 500, status(atBound + "m"), cut},
      {"large status message", 404, status(std::string(4 << 20, 'm'), "NotFound"), cut, true},
      {"newlines and escapes", 500, status("line one\nline\ttwo\r\x1b[31m"), "line one\\nline\\ttwo\\r\\x1b[31m"},
      {"escape that would cross the bound", 500, status(std::string(Codec::kMaxErrorText - 4, 'm') + "\nmmm"),
       std::string(Codec::kMaxErrorText - 4, 'm') + "..."},
      {"character that would cross the bound", 500, status(std::string(Codec::kMaxErrorText - 4, 'm') + "\xe2\x82\xac" + "mm"),
       std::string(Codec::kMaxErrorText - 4, 'm') + "..."},
      {"escape passing the room and the bound at once", 500,
       status(std::string(Codec::kMaxErrorText - 3, 'm') + std::string(1, '\0') + "m"), cut},
      {"long reason without message", 500, status("", std::string(2000, 'r')),
       ("the server reported " + std::string(2000, 'r')).substr(0, Codec::kMaxErrorText - 3) + "..."},
      {"plain body", 502, "<html>\n<b>bad gateway</b>\n</html>", prefix + "<html>\\n<b>bad gateway</b>\\n</html>"},
      {"plain body with stray bytes", 502, "caf\xc3\xa9 \xff\xfe end", prefix + "caf\xc3\xa9 \\xff\\xfe end"},
      {"large plain body", 502, std::string(8 << 20, 'p'),
       (prefix + std::string(Codec::kMaxErrorText, 'p')).substr(0, Codec::kMaxErrorText - 3) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = Codec::StatusError(c.http, c.body);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.text);
    // Checked apart from the text, so that an expected string built wrongly in the table cannot
    // hide a message over the limit.
    EXPECT_LE(err.message().size(), Codec::kMaxErrorText);
    EXPECT_EQ(IsNotFound(err), c.notFound);
  }
  // A watch ERROR event goes the same way.
  auto ev = Codec::DecodeEvent<Secret>(R"({"type":"ERROR","object":)" + status(atBound + "\n", "Expired") + "}",
                                       Keep::kOriginal);
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().message(), cut);
  // The Status built above carries code 500, so here the reason "Expired" alone makes the error
  // Gone.
  EXPECT_TRUE(IsGone(ev.error()));
}

// Values the decoder does not read are still checked: the original is kept for write-back and
// must be JSON the encoder can parse again.
TEST(Codec, InvalidJSONAnywhereIsRefused) {
  // Each text has a valid name and breaks the grammar elsewhere, so a decoder that stopped after
  // the fields it needs would accept it.
  const char* objects[] = {
      R"({"metadata":{"name":"s"},"x":tru})",                  // invalid literal
      R"({"metadata":{"name":"s"},"x":01})",                   // leading zero
      R"({"metadata":{"name":"s"},"x":[1}})",                  // mismatched brackets
      R"({"metadata":{"name":"s"},"x" 1})",                    // missing colon
      R"({"metadata":{"name":"s","finalizers":[nul]}})",       // inside metadata
      R"({"metadata":{"name":"s"},"x":{"a":[1,2,]}})",         // trailing comma
  };
  for (const char* obj : objects) {
    SCOPED_TRACE(obj);
    auto sa = Codec::Decode<ServiceAccount>(obj);
    ASSERT_FALSE(sa.ok());
    EXPECT_NE(sa.error().message().find("invalid JSON"), std::string::npos) << sa.error().message();
    EXPECT_FALSE(Codec::Decode<Secret>(obj).ok());
    // The same text is wrapped as a list item and as an event's object, since those decoders must
    // check the nested JSON as strictly as Decode does.
    EXPECT_FALSE(
        Codec::DecodeList<ServiceAccount>(std::string(R"({"metadata":{},"items":[)") + obj + "]}", Keep::kOriginal).ok());
    EXPECT_FALSE(Codec::DecodeEvent<Secret>(std::string(R"({"type":"ADDED","object":)") + obj + "}", Keep::kOriginal).ok());
  }
  // The counterpart to the refusals: an exponent, a negative zero, null and nested brackets are
  // all valid JSON and must pass in a field that is not modelled.
  EXPECT_TRUE(Codec::Decode<ServiceAccount>(R"({"metadata":{"name":"s"},"x":{"a":[1,2.5e3,-0,null,true]}})").ok());
}

// Times the clock cannot hold (Go's zero time, year 9999) and impossible dates are decode errors
// that name the field, never a silently different time.
TEST(Codec, TimesOutOfRangeAreRefusedWithTheField) {
  // A lease serves all the rows because it has times in both metadata and spec. 2262-04-12 is the
  // first whole day past the end of a 64-bit nanosecond clock, and 2024-02-31 does not exist even
  // though 2024 is a leap year.
  struct Case {
    const char* json;
    const char* fragment;
  } cases[] = {
      {R"({"metadata":{"name":"l"},"spec":{"renewTime":"9999-12-31T23:59:59.000000Z"}})", "spec.renewTime: time"},
      {R"({"metadata":{"name":"l"},"spec":{"acquireTime":"2262-04-12T00:00:00.000000Z"}})", "spec.acquireTime: time"},
      {R"({"metadata":{"name":"l","creationTimestamp":"0001-01-01T00:00:00Z"}})", "metadata.creationTimestamp: time"},
      {R"({"metadata":{"name":"l","creationTimestamp":"2024-02-31T00:00:00Z"}})", "is not a valid date"},
  };
  for (const auto& c : cases) {
    auto l = Codec::Decode<Lease>(c.json);
    ASSERT_FALSE(l.ok()) << c.json;
    EXPECT_NE(l.error().message().find(c.fragment), std::string::npos) << l.error().message();
  }
}

TEST(Codec, WatchEventDuplicateKeysAndGoneByCode) {
  // A second "type" must not silently turn the event into something else.
  auto dup = Codec::DecodeEvent<Secret>(R"({"type":"ADDED","object":{"metadata":{"name":"s"}},"type":"ERROR"})",
                                        Keep::kOriginal);
  ASSERT_FALSE(dup.ok());
  // The message is checked too, because a second type of ERROR would also make the decode fail if
  // it were simply allowed to win.
  EXPECT_NE(dup.error().message().find("duplicate key \"type\""), std::string::npos) << dup.error().message();
  auto dupObj = Codec::DecodeEvent<Secret>(
      R"({"type":"ADDED","object":{"metadata":{"name":"s"}},"object":{"metadata":{"name":"t"}}})", Keep::kOriginal);
  ASSERT_FALSE(dupObj.ok());
  EXPECT_NE(dupObj.error().message().find("duplicate key \"object\""), std::string::npos);

  // Code 410 is Gone whatever the reason: the informer must relist, not drop its objects.
  auto gone = Codec::DecodeEvent<Secret>(
      R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"NotFound","message":"too old"}})",
      Keep::kOriginal);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsGone(gone.error()));
  EXPECT_FALSE(IsNotFound(gone.error()));
  // Without the code 410 the same reason does mean not found, and a Status with no message is
  // still classified.
  EXPECT_TRUE(IsNotFound(Codec::StatusError(404, R"({"kind":"Status","code":404,"reason":"NotFound"})")));
}

TEST(Codec, ListPageBeyondItsLimitIsRefused) {
  const std::string body = R"({"metadata":{"resourceVersion":"9"},"items":[)"
                           R"({"metadata":{"name":"a"}},{"metadata":{"name":"b"}},{"metadata":{"name":"c"}}]})";
  // The limit is inclusive: three items fit a limit of 3. With a limit of 2 the page is refused,
  // not cut to two items, because a shortened page would pass for a complete one.
  auto fits = Codec::DecodeList<Secret>(body, Keep::kOriginal, 3);
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->items.size(), 3u);
  auto over = Codec::DecodeList<Secret>(body, Keep::kOriginal, 2);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "failed to decode list: the page holds more than 2 items");
}

TEST(Codec, RepeatedMetadataDecodesAsTheLastOneWrittenBack) {
  // A field kept from the original only (the creation time) must come from the same "metadata"
  // object that an update sends back.
  auto s = Codec::Decode<Secret>(R"({"metadata":{"name":"a","creationTimestamp":"2024-05-06T05:08:00Z"},)"
                                 R"("metadata":{"name":"b","uid":"u"}})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->metadata.name, "b");
  // Only the first metadata object had a time. A default Time shows that nothing from it was mixed
  // into the record, which otherwise follows the last object.
  EXPECT_EQ(s->metadata.creationTimestamp, Time{});
  auto body = Codec::Encode(*s, "");
  ASSERT_TRUE(body.ok());
  auto again = Codec::Decode<Secret>(*body);
  ASSERT_TRUE(again.ok());
  // If the record and the kept original had taken different metadata objects, the written body
  // would decode to another creation time than the first read gave.
  EXPECT_EQ(again->metadata.creationTimestamp, s->metadata.creationTimestamp);
  EXPECT_EQ(again->metadata.uid, "u");
}

// {"metadata":{"name":"a"},"x":[[...]]} nested `depth` levels in all (the object is the first).
std::string Nested(size_t depth) {
  // Nested(3) gives an x of "[[]]", two arrays inside the object. The depth must be at least 1,
  // since 0 - 1 wraps around for size_t.
  return R"({"metadata":{"name":"a"},"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(Codec, NestingBeyondTheBoundIsRefusedBeforeAnythingIsKept) {
  // Encoding a kept original recurses once per level: this depth used to crash the optimized build.
  const std::string deep = Nested(65000);
  const std::string want = "invalid JSON: nesting deeper than " + std::to_string(Codec::kMaxNesting);
  // The whole message is compared, so the nesting check has to be the one that fails. The second
  // argument is the name under which each decoder reports itself.
  auto expectRefused = [&](const errors::Error& err, const std::string& what) {
    ASSERT_TRUE(err) << what;
    EXPECT_EQ(err.message(), "failed to decode " + what + ": " + want);
  };
  expectRefused(Codec::Decode<Secret>(deep).error(), "secret");
  expectRefused(Codec::Decode<ServiceAccount>(deep).error(), "service account");
  expectRefused(Codec::Decode<Lease>(deep).error(), "lease");
  expectRefused(Codec::Decode<Namespace>(deep).error(), "namespace");
  const std::string list = R"({"metadata":{},"items":[)" + deep + "]}";
  const std::string event = R"({"type":"ADDED","object":)" + deep + "}";
  // The bound holds in every mode, including those that do not keep the original, so whether an
  // answer is accepted does not depend on what the caller wants to keep.
  for (Keep keep : {Keep::kModelled, Keep::kOriginal, Keep::kDigest}) {
    expectRefused(Codec::DecodeList<Secret>(list, keep).error(), "list");
    expectRefused(Codec::DecodeList<ServiceAccount>(list, keep).error(), "list");
    expectRefused(Codec::DecodeList<Lease>(list, keep).error(), "list");
    expectRefused(Codec::DecodeEvent<Secret>(event, keep).error(), "watch event");
    expectRefused(Codec::DecodeEvent<ServiceAccount>(event, keep).error(), "watch event");
    expectRefused(Codec::DecodeEvent<Lease>(event, keep).error(), "watch event");
  }
  // One level past the bound is enough, and an unmodelled deep field anywhere counts.
  expectRefused(Codec::Decode<Secret>(Nested(Codec::kMaxNesting + 1)).error(), "secret");
  // Status bodies have their own entry point. Its 200 arrays inside the object are well past the
  // bound.
  Status st;
  EXPECT_FALSE(Codec::DecodeStatus(R"({"kind":"Status","details":)" + std::string(200, '[') + std::string(200, ']') + "}", st));
  // An original set by other means is held to the same bound when written back.
  Secret s;
  s.metadata.name = "a";
  // SetOriginal puts the deep text into the record without a decode, so Encode is the last place
  // where the depth can be caught before it recurses.
  Codec::SetOriginal(s.original, deep);
  auto body = Codec::Encode(s, "ns");
  ASSERT_FALSE(body.ok());
  // The bound is spelled out here, unlike in the messages above, so a new kMaxNesting means
  // changing this line as well.
  EXPECT_EQ(body.error().message(), "original object is not valid JSON: nesting deeper than 100");
}

// The bound counts levels of the object itself. Within a list the same text sits two levels
// deeper, under the list object and its items array, and within an event one level deeper, yet it
// must be accepted there too. Otherwise an object could be readable alone and unreadable in a
// list.
TEST(Codec, ObjectNestedAtTheBoundRoundTripsAloneInAListAndInAnEvent) {
  const std::string text = Nested(Codec::kMaxNesting);
  const Json wantX = Json::parse(text)["x"];
  // Takes any record type and sends it through encode, decode and encode again. The ASSERT macros
  // return only from this lambda, so a failure here does not stop the calls that follow.
  auto roundTrip = [&](const auto& first, const std::string& where) {
    using T = std::decay_t<decltype(first)>;
    auto body = Codec::Encode(first, "ns");
    ASSERT_TRUE(body.ok()) << where << ": " << body.error().message();
    auto again = Codec::Decode<T>(*body);
    ASSERT_TRUE(again.ok()) << where << ": " << again.error().message();
    EXPECT_EQ(again->metadata.name, first.metadata.name) << where;
    EXPECT_EQ(Json::parse(*Codec::OriginalJSON(again->original))["x"], wantX) << where;
    // A second encode must give the same JSON as the first, which shows that repeated updates
    // neither add levels nor lose fields.
    auto twice = Codec::Encode(*again, "ns");
    ASSERT_TRUE(twice.ok()) << where;
    EXPECT_EQ(Json::parse(*twice), Json::parse(*body)) << where;
  };
  // The argument is used only for its type, since a generic lambda has no other simple way to be
  // told which T to decode.
  auto each = [&](auto tag) {
    using T = decltype(tag);
    auto one = Codec::Decode<T>(text);
    ASSERT_TRUE(one.ok()) << one.error().message();
    roundTrip(*one, "object");
    auto page = Codec::DecodeList<T>(R"({"metadata":{},"items":[)" + text + "]}", Keep::kOriginal);
    ASSERT_TRUE(page.ok()) << page.error().message();
    ASSERT_EQ(page->items.size(), 1u);
    roundTrip(*page->items[0], "list item");
    auto ev = Codec::DecodeEvent<T>(R"({"type":"MODIFIED","object":)" + text + "}", Keep::kOriginal);
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    roundTrip(*ev->object, "watch event");
  };
  each(Secret{});
  each(ServiceAccount{});
  each(Lease{});
}

TEST(WatchLineBuffer, SplitsAcrossChunksAndBoundsALine) {
  std::vector<std::string> got;
  // An empty Error tells Feed to go on with the next line.
  auto collect = [&](std::string line) -> errors::Error {
    got.push_back(std::move(line));
    return {};
  };
  WatchLineBuffer b(16);
  // Feeding one byte at a time puts a chunk border at every position. Each view points at the loop
  // variable, which the next round overwrites, so the buffer has to copy what it keeps. The empty
  // line between two newlines is delivered as well.
  for (char ch : std::string("one\ntwo\n\nthree\n")) ASSERT_FALSE(b.Feed(std::string_view(&ch, 1), collect));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_FALSE(b.Pending());
  // many complete lines in one chunk are fine, however long the chunk
  got.clear();
  std::string many;
  for (int i = 0; i < 100; ++i) many += "0123456789\n";
  // The chunk is 1100 bytes against a limit of 16, but each line has only 10, so the limit must
  // apply to single lines and not to the chunk.
  ASSERT_FALSE(b.Feed(many, collect));
  EXPECT_EQ(got.size(), 100u);
  // a line that never ends fails the stream once it passes the bound
  ASSERT_FALSE(b.Feed("0123456789", collect));
  EXPECT_TRUE(b.Pending());
  // The 10 bytes still pending and these 10 make 20 without a newline, which passes 16. The error
  // comes without waiting for the line to end, so a stream with no newline cannot grow the buffer
  // without end.
  auto err = b.Feed("0123456789", collect);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "watch event longer than 16 bytes");
  // the callback's error ends the feed
  WatchLineBuffer c;
  int calls = 0;
  auto failing = [&](std::string) -> errors::Error {
    ++calls;
    return errors::New("bad event");
  };
  // Both lines arrive in one chunk, but the error for "a" is returned as it is and "b" never
  // reaches the callback.
  EXPECT_EQ(c.Feed("a\nb\n", failing).message(), "bad event");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qv::k8s
