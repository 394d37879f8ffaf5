#pragma once

// The checks just before a send key: what the message box (or the caption box) holds is read back
// and compared with the text meant, and the open chat's header must still be the chat that was
// verified. Either failing leaves the box empty and nothing sent.

#include "platform/webdriver/webdriver.hpp"
#include "webclient/composer.hpp"
#include "run/context.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace delivery {

inline constexpr char const* text_mismatch_observation = "El texto pegado no coincide con el mensaje, no se envía";
inline constexpr char const* chat_changed_observation = "El chat abierto cambió antes de enviar, no se envía";

// A message stopped before its key by one of these checks; what() is its observation. Nothing was
// sent and the box was emptied.
class NotSent : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text as the page shows it, for comparison: in composed form (NFC), each line break as one line
// feed ("\r\n" and a lone "\r" too), and without the white space at both ends (a message's closing
// line break among it).
std::string comparable_text(std::string_view text);

// Where the box's text first differs from the text meant, counted in characters (code points) of
// their comparable forms from 1; nothing when they match.
std::optional<std::size_t> first_difference(std::string_view meant, std::string_view shown);

// Reads the box back after the paste. On a mismatch the box is emptied and the text put on the
// clipboard again, read back from there, and pasted once more; a second mismatch empties the box
// and throws NotSent with the mismatch observation. The lines name the recipient and the first
// differing position, never the text. Nothing is printed when the text matches.
void read_back(run::Context& ctx, platform::webdriver::Wait const& wait, platform::webdriver::Element const& box, std::string const& meant,
               bool caption, std::string const& recipient);

// The open chat's header now, or nothing when it cannot be read.
std::optional<webclient::ChatHeaderReading> read_chat_header(run::Context& ctx, platform::webdriver::WebDriver& driver);

// Just before the key: the open chat must still show the header read when it was verified. When
// it does not (or either read failed), the box is emptied and NotSent is thrown with the
// changed-chat observation.
void check_chat_unchanged(run::Context& ctx, platform::webdriver::WebDriver& driver, std::optional<webclient::ChatHeaderReading> const& verified,
                          platform::webdriver::Element const& box, bool caption, std::string const& recipient);

}
