/*
 * Carries status writes from the journal's outbox to the back end and guards each message's send
 * with the journal. A send goes through may_send, begin_send, the send itself and then
 * write_outcome or write_in_doubt; write_outcome notes the outcome and its write together through
 * Journal::decide and tries the write at once. try_write makes one attempt and, from the answer,
 * acknowledges the entry, postpones it with a doubled pause, or gives it up. drain_outbox later
 * retries whatever is still waiting. All journal rows are keyed by the schema taken from the
 * settings' sub_domain.
 */
#include "journal/outbox.hpp"

#include "backend/api.hpp"
#include "backend/campaign.hpp"
#include "backend/records.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/text/text.hpp"
#include "settings/settings.hpp"

#include <algorithm>

namespace journal {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::say;

namespace {

// Cap for the doubling pause: an entry whose pause is 4 min is retried after 4 min and stores 5
// min, not 8, for the failure after that.
constexpr std::chrono::milliseconds longest_pause = 5min;
// An outcome accepted less than this long ago is not written again by write_again.
constexpr std::chrono::milliseconds rewrite_after = 5min;

long seconds_of(std::chrono::milliseconds pause)
{
    // Truncates toward zero: 1500 ms gives 1.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(pause).count());
}

// The next try waits the entry's current pause, and the pause stored for the following failure
// doubles up to longest_pause: 1 min retries after 1 min and stores 2 min.
void postpone(Journal& journal, OutboxEntry const& entry)
{
    journal.postpone(entry.id, platform::now_utc() + entry.pause, std::min(entry.pause * 2, longest_pause));
}

char const* kind_text(std::string const& kind)
{
    return kind == "campaign" ? "de la campaña" : "del mensaje";
}

bool retried_status(long status)
{
    // 2xx is handled before this is asked. Anything below 200 (0 included), 3xx, 401, 408, 429 and
    // 5xx are retried; any other status, such as 400 or 404, counts as refused for good.
    return status >= 500 || status == 408 || status == 429 || status == 401 || status < 200 || (status >= 300 && status < 400);
}

}

// Observation texts written to the back end with an outcome; the in-doubt one goes with "fallido"
// on sends a person must check.
char const* const in_doubt_observation = "Envío interrumpido, verificar en el chat antes de reenviar";
char const* const confirmed_in_chat_observation = "Enviado, confirmado en el chat tras una interrupción";
char const* const duplicate_observation = "Duplicado en la campaña: ya se envió este mensaje a este número";

namespace {

// What the journal keeps of a send: the campaign, the number (digits only) and the text.
SendDetail detail_of(backend::Message const& message)
{
    SendDetail detail;
    if (message.campaign())
        detail.campaign = *message.campaign();
    if (message.contact_number())
        detail.recipient = platform::text::without_phone_punctuation(*message.contact_number());
    if (message.text())
        detail.text = *message.text();
    // Compact JSON with non-ASCII characters escaped (ensure_ascii).
    detail.message = message.record.dump(-1, ' ', true);
    return detail;
}

}

std::string current_schema(settings::Values const& values)
{
    return values.sub_domain;
}

Attempt try_write(Outbox const& outbox, OutboxEntry const& entry)
{
    auto& journal = outbox.journal;
    auto const& connection = outbox.connection;
    auto const& values = connection.settings;
    auto const& write = entry.write;
    // The token is read again after get_token from the same settings, so a failed fetch postpones
    // the write without using up a request.
    if (values.token_key.empty()) {
        // Never a request with an empty token: it would only be refused.
        backend::get_token(connection, values.host_api + values.url_api_token);
        if (values.token_key.empty()) {
            say("Sin token de acceso, el estado", kind_text(write.kind), write.record, "queda pendiente");
            postpone(journal, entry);
            return Attempt::Postponed;
        }
    }

    long status = 0;
    try {
        // A thrown exception means no answer at all: the entry is postponed and Unreachable tells
        // drain_outbox to stop its round.
        status = backend::send_write(connection, write.method, write.url, write.body).status;
    } catch (std::exception const&) {
        if (write.kind == "campaign")
            say("Error al actualizar camapania:", write.record);
        else
            say("Error al actualizar envio de mensaje:", write.record);
        postpone(journal, entry);
        return Attempt::Unreachable;
    }

    if (status >= 200 && status < 300) {
        journal.acknowledge(entry.id, platform::now_utc());
        return Attempt::Accepted;
    }
    if (retried_status(status)) {
        say("El servidor respondió", status, "al estado", kind_text(write.kind), write.record + ", se reintenta en",
            seconds_of(entry.pause), "s");
        // Renewed before postponing, so the next try carries a fresh token.
        if (status == 401)
            backend::get_token(connection, values.host_api + values.url_api_token);
        postpone(journal, entry);
        return Attempt::Postponed;
    }
    say("El servidor rechazó con", status, "el estado \"" + write.status + "\"", kind_text(write.kind), write.record
                                                                                      + "; no se reintenta y queda anotado en el diario local");
    // The entry stays in the journal with the refusing status instead of leaving the outbox.
    journal.give_up(entry.id, static_cast<int>(status), platform::now_utc());
    return Attempt::GivenUp;
}

void write_outcome(Outbox const& outbox, backend::Message& message, std::string const& status, std::string const& observation)
{
    write_outcome(outbox, message, status, observation, platform::now_utc());
}

// decided_at only stamps the record's datetime; the journal notes the decision at the current
// time. The outcome and its write are noted before any request, so a failed try leaves the write
// waiting for drain_outbox.
void write_outcome(Outbox const& outbox, backend::Message& message, std::string const& status, std::string const& observation,
                   platform::Clock::time_point decided_at)
{
    auto& journal = outbox.journal;
    backend::set_send_status(message, status, observation, backend::datetime_to_str(decided_at));

    auto const& id = message.id();
    // Without an id nothing is noted in the journal either.
    if (!id) {
        // Written to no address: the back end could not tell which record it is.
        say("Mensaje sin identificador válido, no se puede guardar su estado:",
            platform::console::piece_text(message.listed_contact_number()));
        return;
    }
    // Built after set_send_status, so the body carries the new status and observation.
    Write write{"message", *id, "PUT", backend::message_write_url(outbox.connection, *id),
                backend::message_write_body(message.record), status};
    auto entry_id = journal.decide(current_schema(outbox.connection.settings), *id, status, message.observation(), write, platform::now_utc());
    // The write is tried only when the journal hands back the entry for that id.
    if (auto entry = journal.write(entry_id))
        try_write(outbox, *entry);
}

// The back end still lists a message the journal has already decided. Its outcome is queued again
// through enqueue, not decide, unless a write for it waits or was given up. The message is a copy,
// so the caller's record is not touched.
void write_again(Outbox const& outbox, backend::Message message, SendRecord const& decided)
{
    auto& journal = outbox.journal;
    auto const schema = current_schema(outbox.connection.settings);
    auto const id = message.id();
    if (!id || journal.has_write(schema, "message", *id, true))
        return;
    // Accepted a moment ago: the list was read before the back end took the write. An acceptance
    // "in the future" means the clock was set back: writing again is harmless, waiting is not.
    if (decided.acknowledged_at) {
        auto const since = platform::now_utc() - *decided.acknowledged_at;
        // Acknowledged 2 min ago: skipped. 6 min ago, or -1 min after a clock change: written
        // again.
        if (since >= std::chrono::milliseconds(0) && since < rewrite_after)
            return;
    }
    // Stamped with the current time, not the original decision's.
    backend::set_send_status(message, decided.status, decided.observation, backend::datetime_to_str(platform::now_utc()));
    Write write{"message", *id, "PUT", backend::message_write_url(outbox.connection, *id),
                backend::message_write_body(message.record), decided.status};
    auto entry_id = journal.enqueue(schema, write, platform::now_utc());
    if (auto entry = journal.write(entry_id))
        try_write(outbox, *entry);
}

// The gate before a send. A decided send is not repeated, only written again. A send begun without
// an outcome may have reached the chat, so it is written "fallido" and marked in doubt instead of
// being sent. Only a send the journal does not know returns true.
bool may_send(Outbox const& outbox, backend::Message& message)
{
    auto const id = message.id();
    if (!id) {
        // It could not be written back, so it would stay listed and be sent at every cycle.
        say("Mensaje sin identificador válido, no se envía a:", platform::console::piece_text(message.listed_contact_number()));
        return false;
    }
    auto& journal = outbox.journal;
    auto const schema = current_schema(outbox.connection.settings);
    auto record = journal.send(schema, *id);
    if (record.state == SendState::Decided) {
        write_again(outbox, message, record);
        return false;
    }
    if (record.state == SendState::Begun) {
        say("Envío interrumpido al destinatario", platform::console::piece_text(message.listed_contact_number()),
            "(mensaje " + *id + "), se marca fallido: verificar en el chat antes de reenviar");
        write_outcome(outbox, message, "fallido", in_doubt_observation);
        journal.mark_in_doubt(schema, *id);
        return false;
    }
    return true;
}

bool begin_send(Outbox const& outbox, backend::Message const& message)
{
    auto& journal = outbox.journal;
    auto const schema = current_schema(outbox.connection.settings);
    auto const& id = message.id();
    if (!id)
        return true;
    // Any known state refuses, decided ones included, so two callers cannot both begin the same
    // record.
    if (journal.send(schema, *id).state != SendState::None) {
        say("El envío del mensaje", *id, "ya se inició antes; no se envía de nuevo");
        return false;
    }
    // Noted with number, text and campaign, so the duplicate guard and the operator's listing can
    // use it later.
    journal.begin_send(schema, *id, detail_of(message), platform::now_utc());
    return true;
}

// Used when a send's outcome is unknown now. listed_id is shown because id may be missing, and
// only a record with an id can be marked in doubt.
void write_in_doubt(Outbox const& outbox, backend::Message& message)
{
    say("Envío en duda al destinatario", platform::console::piece_text(message.listed_contact_number()),
        "(mensaje " + platform::console::piece_text(message.listed_id()) + "), se marca fallido: verificar en el chat antes de reenviar");
    write_outcome(outbox, message, "fallido", in_doubt_observation);
    if (message.id())
        outbox.journal.mark_in_doubt(current_schema(outbox.connection.settings), *message.id());
}

void write_confirmed_in_chat(Outbox const& outbox, backend::Message& message)
{
    write_outcome(outbox, message, "enviado", confirmed_in_chat_observation);
    // The outcome is noted first: a kill in between leaves the send listed in doubt, and the next
    // start only confirms it again.
    if (message.id())
        outbox.journal.clear_in_doubt(current_schema(outbox.connection.settings), *message.id());
}

// The duplicate guard: true only when the message has an id, a campaign and a number, and another
// record of the same campaign was begun with the same number and text.
bool sent_before_in_campaign(Outbox const& outbox, backend::Message const& message)
{
    auto const& id = message.id();
    if (!id)
        return false;
    auto detail = detail_of(message);
    if (detail.campaign.empty() || detail.recipient.empty())
        return false;
    return outbox.journal.same_send_in_campaign(current_schema(outbox.connection.settings), *id, detail).has_value();
}

Write reopen_write(backend::Connection const& connection, std::string const& record, std::string const& message_json)
{
    // Parsed without exceptions; text that is not an object falls back to an object holding only
    // the id.
    auto message = json::parse(message_json, nullptr, false);
    if (!message.is_object())
        message = json{{"id", record}};
    message["status_send"] = "por enviar";
    message["observation"] = "Liberado por el operador para un nuevo envío";
    return Write{"message", record, "PUT", backend::message_write_url(connection, record), backend::message_write_body(message),
                 "por enviar"};
}

// A campaign without an id is updated directly and never enters the journal. One with an id has
// its status write queued and tried once, so a failure leaves it for drain_outbox.
void write_campaign_status(Outbox const& outbox, backend::Campaign& campaign)
{
    backend::mark_campaign_sent(campaign);
    auto& journal = outbox.journal;
    auto const id = campaign.id;
    if (!id) {
        backend::update_campania_api(outbox.connection, campaign);
        return;
    }
    backend::depurate_data_campania(outbox.connection, campaign);
    say("Actualizacion estado de camapania");
    Write write{"campaign", *id, "PUT", backend::campaign_status_url(outbox.connection, campaign),
                backend::campaign_status_body(campaign), "enviado"};
    auto entry_id = journal.enqueue(current_schema(outbox.connection.settings), write, platform::now_utc());
    if (auto entry = journal.write(entry_id))
        try_write(outbox, *entry);
}

// note_held_decisions throws StorageError while the journal still cannot note them, which stops
// the round before any other write is tried. Only the current schema's entries are tried. A
// postponed or given-up write lets the round go on; an unanswered one ends it.
void drain_outbox(Outbox const& outbox)
{
    auto& journal = outbox.journal;
    // Outcomes the journal could not note earlier come first: until they are noted, nothing else
    // may be sent or decided.
    for (auto id : journal.note_held_decisions())
        if (auto entry = journal.write(id))
            try_write(outbox, *entry);
    auto schema = current_schema(outbox.connection.settings);
    for (auto const& entry : journal.due_writes(platform::now_utc())) {
        if (entry.schema != schema)
            continue;
        if (try_write(outbox, entry) == Attempt::Unreachable)
            break;
    }
}

// Blocks until a token is set: it waits 5, 10, 20, … s between tries, capped at 300 s.
void fetch_token_until_given(backend::Connection const& connection, std::string const& url_token)
{
    auto pause = std::chrono::milliseconds(5s);
    for (;;) {
        backend::get_token(connection, url_token);
        if (!connection.settings.token_key.empty())
            return;
        say("No se obtuvo el token de la API, reintentando en", seconds_of(pause), "s");
        platform::sleep_for(pause);
        pause = std::min(pause * 2, longest_pause);
    }
}

}
