#include "journal/expansion.hpp"

#include "backend/api.hpp"
#include "backend/campaign.hpp"
#include "backend/records.hpp"
#include "journal/outbox.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "settings/settings.hpp"

#include <map>

namespace journal {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::say;

namespace {

using Counts = std::map<std::string, long>;

std::string key_of(ordered_json const& message)
{
    return backend::expansion_key(json(message.at("contact_number")), json(message.at("contact_name")));
}

// What the back end holds: per key, the larger of the listed count and the confirmed count. A
// message created "fallido" (no phone) or already decided is not listed, yet it exists.
Counts present_counts(std::vector<backend::Message> const& listed, std::vector<std::string> const& created)
{
    Counts listed_counts, created_counts;
    for (auto const& message : listed)
        if (message.is_record)
            ++listed_counts[backend::expansion_key(message)];
    for (auto const& key : created)
        ++created_counts[key];
    Counts present = listed_counts;
    for (auto const& [key, count] : created_counts)
        present[key] = std::max(present[key], count);
    return present;
}

// True when a batch whose outcome was unknown shows on the list: it has messages that the back
// end lists (those with a phone, waiting), and every one of them is listed beyond the ones
// already confirmed. A batch of messages without a phone alone cannot be told.
bool batch_landed(std::vector<std::string> const& batch, std::vector<backend::Message> const& listed,
                  std::vector<std::string> const& created)
{
    Counts listed_counts, needed;
    for (auto const& message : listed)
        if (message.is_record && message.status_send() == "por enviar")
            ++listed_counts[backend::expansion_key(message)];
    bool any_listable = false;
    for (auto const& key : batch) {
        if (!backend::expansion_key_has_phone(key))
            continue;
        any_listable = true;
        ++needed[key];
    }
    if (!any_listable)
        return false;
    for (auto const& key : created)
        if (needed.contains(key))
            ++needed[key];
    for (auto const& [key, count] : needed)
        if (listed_counts[key] < count)
            return false;
    return true;
}

// The messages of the batch that the present counts do not cover, consuming them in order.
ordered_json missing_of(ordered_json const& batch, Counts& present)
{
    auto missing = ordered_json::array();
    for (auto const& message : batch) {
        auto& count = present[key_of(message)];
        if (count > 0)
            --count;
        else
            missing.push_back(message);
    }
    return missing;
}

}

TimePoint reconcile_after(settings::Values const& values, TimePoint batch_begun_at)
{
    auto const timeout = std::chrono::duration_cast<std::chrono::milliseconds>(values.REQUEST_TIMEOUT);
    return batch_begun_at + 2 * timeout;
}

bool batch_may_still_land(settings::Values const& values, TimePoint batch_begun_at, TimePoint now)
{
    return batch_begun_at <= now && now < reconcile_after(values, batch_begun_at);
}

Reconciled reconcile_expansion(Outbox const& outbox, backend::Campaign const& campaign)
{
    auto& journal = outbox.journal;
    auto const& connection = outbox.connection;
    auto const schema = current_schema(connection.settings);
    auto const& id = campaign.id;
    if (!id)
        return Reconciled::Unfinished;
    auto step = journal.expansion_step(schema, *id);
    if (step.refused_at)
        return Reconciled::Refused;
    if (step.batch_begun_at && batch_may_still_land(connection.settings, *step.batch_begun_at, platform::now_utc()))
        return Reconciled::Waiting;

    auto const expected = backend::expected_messages(connection, campaign);
    if (!expected.complete) {
        say("No se pudieron leer todos los contactos de la campaña", *id + "; se reconcilia en un próximo ciclo");
        return Reconciled::Unfinished;
    }

    // Two rounds at most: the first creates what is missing, the second reads that it is there.
    for (int round = 0; round < 2; ++round) {
        auto const read = backend::get_messages_by_campania(connection, campaign.listed_id);
        auto const& listed = read.messages;
        if (!read.complete) {
            say("No se pudieron leer los mensajes de la campaña", *id + "; se reconcilia en un próximo ciclo");
            return Reconciled::Unfinished;
        }
        step = journal.expansion_step(schema, *id);
        // Read after the pause: whatever a batch in the air would store has landed by now. A
        // batch is stored whole or not at all, and its messages without a phone are stored
        // "fallido", so never listed: when every listed kind of message of the batch is there,
        // the batch landed, those included.
        if (step.batch_begun_at) {
            if (batch_landed(step.batch, listed, step.created)) {
                journal.batch_created(schema, *id, step.batch);
            } else {
                journal.batch_settled(schema, *id);
            }
            step = journal.expansion_step(schema, *id);
        }
        auto present = present_counts(listed, step.created);
        auto missing_recipients = missing_of(expected.recipients, present);
        auto missing_contacts = missing_of(expected.categories, present);
        if (missing_recipients.empty() && missing_contacts.empty()) {
            journal.finish_expansion(schema, *id, platform::now_utc());
            return Reconciled::Done;
        }
        if (round == 1)
            break;
        if (!listed.empty() || !step.created.empty())
            say("Campaña", *id + ":", missing_recipients.size() + missing_contacts.size(),
                "mensajes por crear; los demás ya existen en el servidor");

        for (auto const* batch : {&missing_recipients, &missing_contacts}) {
            if (batch->empty())
                continue;
            if (batch == &missing_recipients)
                say("Creando messages de tipo  recipients");
            // Noted (and synced) before the POST: after an end during it, the batch counts as in
            // the air until its pause has passed.
            std::vector<std::string> keys;
            for (auto const& message : *batch)
                keys.push_back(key_of(message));
            journal.begin_batch(schema, *id, keys, platform::now_utc());
            auto const outcome = backend::post_batch(connection, *batch, campaign.listed_id);
            switch (outcome.answer) {
            case backend::BatchAnswer::Created:
                journal.batch_created(schema, *id, keys);
                break;
            case backend::BatchAnswer::InTheAir:
                say("Erro en insertar data:", outcome.reason + "; los mensajes de la campaña", *id,
                    "se reconcilian después de",
                    std::chrono::duration_cast<std::chrono::seconds>(2 * connection.settings.REQUEST_TIMEOUT).count(), "s");
                return Reconciled::Unfinished;
            case backend::BatchAnswer::Refused:
                say("El servidor rechazó con", outcome.status, "los mensajes de la campaña", *id
                        + "; no se reintenta, la campaña se omite y queda anotada en el diario local");
                journal.refuse_expansion(schema, *id, outcome.reason, platform::now_utc());
                return Reconciled::Refused;
            }
        }
    }
    say("Los mensajes de la campaña", *id, "aún no aparecen completos en el servidor; se reconcilia en un próximo ciclo");
    return Reconciled::Unfinished;
}

}
