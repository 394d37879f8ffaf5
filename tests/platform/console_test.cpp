#include "platform/console/console.hpp"
#include "support/fake_host.hpp"

#include <gtest/gtest.h>

TEST(say, joins_its_pieces_with_single_blanks_and_prints_absent_values_as_None)
{
    testing_support::ScopedFakeHost fake;
    platform::say("Celular===>", std::string("51999888777"));
    platform::say("Error al actualizar envio de mensaje:", nlohmann::json(42));
    platform::say("photo_default==>", std::optional<std::string>{});
    platform::say("text_default_photo==>", std::optional<std::string>{"https://x/default-user.png"});
    platform::say("Fecha de envio:", nlohmann::json("2026-12-15T10:00:00Z"), nlohmann::json(nullptr));
    platform::say("Reintento..:", 3, true);
    EXPECT_EQ(fake.host.lines, (std::vector<std::string>{
                                   "Celular===> 51999888777", "Error al actualizar envio de mensaje: 42", "photo_default==> None",
                                   "text_default_photo==> https://x/default-user.png", "Fecha de envio: 2026-12-15T10:00:00Z None",
                                   "Reintento..: 3 True"}));
}
