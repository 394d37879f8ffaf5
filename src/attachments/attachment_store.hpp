#pragma once

// The attachment store: the folder path_source of the run's values into which a campaign's
// attached file is downloaded before delivery (images re-encoded, everything else as the server
// sends it), and from which it is deleted after the campaign's last message.

#include "platform/http/http.hpp"
#include "settings/settings.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace attachments {

// What the store works with: the run's values (the store folder, the back end's addresses and the
// limits) and the run's HTTP client the downloads go through.
struct Store {
    settings::Values const& settings;
    platform::http::Client& http;
};

// The part of the text after its last "/" (the whole text when it has none).
std::string last_segment(std::string_view text);

// The name under which the store keeps the file a text names: its last segment, or nothing when
// that segment holds a backslash or is empty, "." or "..", so that no store path ever leaves the
// store folder.
std::optional<std::string> store_file_name(std::string_view text);

// Where the store keeps the file a text names: path_source followed by its store file name;
// nothing when the text gives no store file name.
std::optional<std::string> stored_path(Store const& store, std::string_view text);

// The tenant's media address of an attachment reference. The rule lives with the values it reads
// (host_api), below both the store and the back-end client that apply it.
using settings::complete_path_attached_campaign;

// Downloads a campaign's attachment into the store. True only when this download stored the
// file whole; after a failure (printed) no file of that name is left in the store, so that an
// earlier campaign's file is never sent in its place. Nothing leaves it.
//
// Only the configured back end is asked (scheme + domain and its tenants' sub-domains, or
// host_api); the address is percent-encoded where it holds blanks or bytes outside ASCII. An
// image over max_image_megapixels (read from its header, before any pixel is decoded), a body or
// stored file over max_attachment_mb, and a transfer longer than download_timeout are refused.
// The file is written under a private temporary name in the store and renamed when whole.
bool download_attached_campaign(Store const& store, std::string const& path_attached_file);

// Streams the address's body into the store under the address's last segment (a query included)
// and returns that name; nothing after a failure, which it prints and after which no file of
// that name is left. Same host rule, limits and temporary file as download_attached_campaign.
std::optional<std::string> download_file_general_remote(Store const& store, std::string const& url);

// Removes whatever an earlier run left in the store folder; the client owns that folder.
void clear_store(Store const& store);

// Creates the folder and every missing parent, private to the user: true when it created it,
// false when something already exists at the path. A failure to create reaches the caller as std::filesystem::filesystem_error.
bool get_or_create_directory_local(std::string const& path);

// Deletes a stored file, given its full path. Nothing leaves it: a failure is printed.
void delete_mutimedia_local(std::string const& path_file);

}
