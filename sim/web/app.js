'use strict';

// The simulated web client. One page, built from the scenario's "web" object that the simulator
// serves at /_page/state. The client finds everything here by XPath, many of them positional, so
// the shape of the DOM is the contract: CONTRACT.md lists which locator lands on which element.
// Elements the client keeps a reference to between two commands (the chat search box, the message
// box) are built once and then only their content changes, so the reference stays alive.

const NOT_FOUND_TEXT = 'No se encontró ningún chat, contacto ni mensaje';
const INVALID_NUMBER_TEXT = 'El número de teléfono compartido a través de la dirección URL es inválido.';
const FOOTER_INPUT_LABEL = 'Escribe un mensaje';
// What the fault clipboard_overwritten pastes instead of the client's text.
const OVERWRITTEN_CLIPBOARD_TEXT = 'Contraseña copiada por otro programa';

const page = {
    web: {},
    account: {},
    linked: false,
    loginShown: false,
    dom: {},
    query: '',
    shown: [],          // the rows the chat list shows right now, in order
    chat: null,         // the open chat
    composer: null,     // the message box of the open chat
    preview: null,      // the media preview: {file, caption, node}
    profileOpen: false,
    attachMenuOpen: false,
    businessDrawerOpen: false,
    personalMenuOpen: false,
    personalDrawerOpen: false,
    history: new Map(), // chat number -> outgoing messages {text, attachment, at, ticks, node}
    historyLoaded: false,
    sending: Promise.resolve(),
    keyErrors: new Set(), // chats whose send key already failed once in this page's life
};

// ---------------------------------------------------------------------------------------------
// Small helpers

function h(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) {
        if (value === null || value === undefined || value === false)
            continue;
        if (key.startsWith('on'))
            node.addEventListener(key.slice(2), value);
        else
            node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
        if (child === null || child === undefined || child === false)
            continue;
        node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
}

function text(value) {
    if (value === null || value === undefined)
        return '';
    return typeof value === 'string' ? value : String(value);
}

function digits(value) {
    return text(value).replace(/\D/g, '');
}

// "+51 999 888 777": the country code is whatever stands before the last nine digits.
function formatNumber(number) {
    const all = digits(number);
    if (all === '')
        return text(number);
    const national = all.length > 9 ? all.slice(-9) : all;
    const country = all.length > 9 ? all.slice(0, all.length - 9) : '';
    const groups = national.match(/.{1,3}/g) || [];
    return '+' + (country ? country + ' ' : '') + groups.join(' ');
}

// A chat's picture address. "u" carries the number after "u=" and up to "%", the way the real
// web client's picture addresses do; "default" is the stock picture; "none" is no picture.
function pictureSrc(picture, number) {
    if (picture === 'none')
        return null;
    if (picture === 'default')
        return '/_page/default-user.svg';
    if (picture === undefined || picture === null || picture === 'u' || picture === 'photo')
        return '/_page/avatar.svg?u=' + encodeURIComponent(text(number)) + '%40c.us';
    return text(picture);
}

// Search text with its blanks removed, case-insensitive: used to tell an empty search, and to
// compare names when the scenario's web.search_ignores_blanks is true.
function squash(value) {
    return text(value).normalize('NFC').toLocaleLowerCase('es').replace(/\s+/g, '');
}

// A chat's title or name compared with the typed search: case-insensitive and, by default, with
// its blanks kept, so "TiendaDemo (Tú)" does not find "Tienda Demo (Tú)". Nothing says the real
// web client ignores blanks; the scenario option web.search_ignores_blanks makes it so.
function searchable(value) {
    if (page.web.search_ignores_blanks === true)
        return squash(value);
    return text(value).normalize('NFC').toLocaleLowerCase('es');
}

function listed(list, number) {
    if (!Array.isArray(list))
        return false;
    const wanted = digits(number);
    return list.some(entry => text(entry) === text(number) || (wanted !== '' && digits(entry) === wanted));
}

// Deletes what a user sees as the last character: a line break written as CR LF is one.
function dropLast(value) {
    if (value.endsWith('\r\n'))
        return value.slice(0, -2);
    const characters = Array.from(value);
    characters.pop();
    return characters.join('');
}

function placeCaretAtEnd(host) {
    if (document.activeElement !== host)
        return;
    const range = document.createRange();
    range.selectNodeContents(host);
    range.collapse(false);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
}

// ---------------------------------------------------------------------------------------------
// What the scenario says

function contacts() {
    return Array.isArray(page.web.contacts) ? page.web.contacts.filter(c => c && typeof c === 'object') : [];
}

function contactByNumber(number) {
    const wanted = digits(number);
    if (wanted === '')
        return null;
    return contacts().find(contact => digits(contact.number) === wanted) || null;
}

// A chat as the list row, the open chat and its profile panel show it.
function chatFromContact(contact) {
    return {
        title: text(contact.name) || formatNumber(contact.number),
        name: text(contact.name),
        number: text(contact.number),
        picture: contact.picture,
        last_message: text(contact.last_message),
        date: text(contact.date),
        unread: contact.unread,
        profile_number: contact.profile_number,
        profile_h2: contact.profile_h2,
    };
}

function chatFromRow(row) {
    const contact = contactByNumber(row.number) || {};
    return {
        title: text(row.title),
        name: text(contact.name) || text(row.title),
        number: text(row.number),
        picture: row.picture !== undefined ? row.picture : contact.picture,
        last_message: text(row.last_message),
        date: text(row.date),
        unread: row.unread,
        profile_number: row.profile_number !== undefined ? row.profile_number : contact.profile_number,
        profile_h2: row.profile_h2 !== undefined ? row.profile_h2 : contact.profile_h2,
    };
}

// The account's own chat, which the web client lists under its profile name and " (Tú)".
function ownChat() {
    const account = page.account;
    return {
        title: text(account.name) + ' (Tú)',
        name: text(account.name),
        number: text(account.number),
        picture: account.picture === 'default' ? 'default' : account.picture === 'photo' ? 'u' : account.picture,
        last_message: '',
        date: '',
        unread: 0,
        profile_number: undefined,
        profile_h2: text(account.name),
    };
}

function chatRows() {
    if (Array.isArray(page.web.chats))
        return page.web.chats.filter(row => row && typeof row === 'object').map(chatFromRow);
    return contacts().map(chatFromContact);
}

// Search results: the chats, then the contacts that have no chat row, then the own chat.
function searchResults(query) {
    const wanted = searchable(query);
    const wantedNumber = squash(query).replace(/[+\-]/g, '');
    const matches = chat =>
        searchable(chat.title).includes(wanted) || searchable(chat.name).includes(wanted) ||
        (wantedNumber !== '' && text(chat.number).replace(/[\s+\-]/g, '').includes(wantedNumber));
    const candidates = [];
    const seen = new Set();
    const add = chat => {
        const key = digits(chat.number);
        if (key !== '' && seen.has(key))
            return;
        if (key !== '')
            seen.add(key);
        candidates.push(chat);
    };
    chatRows().forEach(add);
    contacts().map(chatFromContact).forEach(add);
    if (text(page.account.number) !== '' || text(page.account.name) !== '')
        add(ownChat());
    return candidates.filter(matches);
}

function accountShownText() {
    const account = page.account;
    return account.shows === 'name' ? text(account.name) : formatNumber(account.number);
}

function accountPicture() {
    const account = page.account;
    const picture = account.picture === 'default' ? 'default'
        : (account.picture === undefined || account.picture === 'photo') ? 'u' : account.picture;
    return pictureSrc(picture === 'none' ? 'default' : picture, account.number);
}

// ---------------------------------------------------------------------------------------------
// Login: a QR code until the account is linked

// Draws the code the simulator made (libqrencode): whole pixels a module, a light quiet zone of
// four modules, dark modules in the page's ink colour.
function drawQr(canvas, code) {
    const context = canvas.getContext('2d');
    context.fillStyle = '#fff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    if (!code || typeof code.size !== 'number' || typeof code.modules !== 'string')
        return;
    const modules = code.size;
    const size = Math.max(1, Math.floor(canvas.width / (modules + 8)));
    const offset = Math.floor((canvas.width - modules * size) / 2);
    context.fillStyle = '#122e31';
    for (let y = 0; y < modules; ++y) {
        for (let x = 0; x < modules; ++x) {
            if (code.modules[y * modules + x] === '1')
                context.fillRect(offset + x * size, offset + y * size, size, size);
        }
    }
    canvas.dataset.payload = code.payload || '';
}

function renderLogin(code) {
    page.lastCode = code;
    const canvas = h('canvas', {width: 264, height: 264, role: 'img', 'aria-label': 'Scan me!'});
    page.qrCanvas = canvas;
    drawQr(canvas, code);
    document.getElementById('app').replaceChildren(
        h('div', {class: 'landing'},
            h('div', {class: 'landing-box'},
                h('div', {class: 'landing-text'},
                    h('h1', {}, 'Vincula tu cuenta'),
                    h('ol', {},
                        h('li', {}, 'Abre la aplicación en tu teléfono.'),
                        h('li', {}, 'Ve a Dispositivos vinculados y toca Vincular un dispositivo.'),
                        h('li', {}, 'Apunta tu teléfono hacia esta pantalla para escanear el código QR.')),
                    h('div', {class: 'landing-hint'},
                        'Simulador: la cuenta se vincula sola según el escenario, o con POST /_sim/scan.')),
                h('div', {class: 'qr'}, canvas))));
}

// ---------------------------------------------------------------------------------------------
// The linked page

function renderLinked(rebuilding) {
    const dom = page.dom = {};
    dom.drawerLeft = h('div', {class: 'drawer-left'});
    dom.searchBox = h('div', {
        class: 'search-input copyable-text selectable-text', contenteditable: 'true', role: 'textbox',
        'aria-label': 'Cuadro de texto para ingresar la búsqueda', spellcheck: 'false', 'data-tab': '3',
    });
    dom.searchBox.addEventListener('input', () => {
        page.query = dom.searchBox.textContent;
        renderPane();
    });
    dom.searchBox.addEventListener('keydown', event => {
        if (event.key === 'Enter') {
            event.preventDefault();
            openFirstResult();
        }
    });
    dom.searchBox.addEventListener('paste', event => {
        event.preventDefault();
        const pasted = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
        document.execCommand('insertText', false, pasted.replace(/\r?\n/g, ' '));
    });
    const searchBar = h('div', {class: 'search-bar'},
        h('button', {class: 'search-reset', type: 'button', title: 'Cancelar búsqueda', onclick: clearSearch},
            h('span', {'data-icon': 'search-back', class: 'icon'}, '←')),
        h('label', {class: 'search-label', onclick: focusSearch}, dom.searchBox));
    dom.pane = h('div', {id: 'pane-side'});
    dom.side = h('div', {id: 'side'}, sideHeader(), searchBar, dom.pane);
    dom.mainHost = h('div', {class: 'main-host'});
    dom.drawerRight = h('div', {class: 'drawer-right'});
    dom.toastSpan = h('span', {class: 'toasts'});
    dom.modalSpan = h('span', {class: 'modals'});
    dom.drawerSpan = h('span', {class: 'personal-drawer'});
    dom.menuSpan = h('span', {class: 'personal-menu'});
    document.getElementById('app').replaceChildren(
        h('div', {class: 'wrapper'},
            h('div', {class: 'layout'}, dom.drawerLeft, dom.side, dom.mainHost, dom.drawerRight),
            dom.toastSpan, dom.modalSpan, dom.drawerSpan, dom.menuSpan));
    renderPane();
    renderMain();
    if (location.pathname === '/send' && !rebuilding)
        startDirectSend();
}

// The account header above the search. The business layout has the chat-list header with the
// picture two divs deep; the personal layout has the picture inside a span that opens a menu.
function sideHeader() {
    const picture = h('img', {src: accountPicture(), alt: '', class: 'avatar', draggable: 'false'});
    const title = h('div', {class: 'header-title'}, 'Chats');
    if (page.account.layout === 'personal') {
        return h('div', {class: 'side-header'},
            h('span', {class: 'side-header-slot'},
                h('div', {class: 'personal-header'},
                    h('span', {class: 'avatar-button', title: 'Menú', onclick: togglePersonalMenu}, picture),
                    title)));
    }
    return h('div', {class: 'side-header'},
        h('span', {class: 'side-header-slot'},
            h('header', {class: 'chatlist-header', 'data-testid': 'chatlist-header'},
                h('div', {class: 'header-avatar'},
                    h('div', {class: 'avatar-button', title: 'Perfil', onclick: openBusinessDrawer}, picture)),
                title)));
}

// ---------------------------------------------------------------------------------------------
// Chat list and search

function unreadLabel(count) {
    return text(count) === '1' ? '1 mensaje no leído' : text(count) + ' mensajes no leídos';
}

function hasUnread(count) {
    return !(count === undefined || count === null || count === 0 || count === '0' || count === '');
}

// A last-message preview; emoji show as pictures between the text pieces.
function previewPieces(message) {
    const pieces = text(message).split(/(\p{Extended_Pictographic}(?:\uFE0F|\u200D\p{Extended_Pictographic})*)/u);
    return pieces.map((piece, index) => {
        if (index % 2 === 0)
            return piece === '' ? null : piece;
        const codePoint = piece.codePointAt(0).toString(16);
        return h('img', {src: '/_page/emoji.svg?cp=' + codePoint, alt: piece, class: 'emoji', draggable: 'false'});
    });
}

function renderRow(chat) {
    const src = pictureSrc(chat.picture, chat.number);
    return h('div', {class: 'row-wrap', role: 'listitem'},
        h('div', {role: 'row', class: 'row', tabindex: '-1', onclick: () => openChat(chat)},
            h('div', {class: 'cell'},
                h('div', {class: 'row-avatar'}, src ? h('img', {src, alt: '', draggable: 'false'}) : null),
                h('div', {class: 'row-body'},
                    h('div', {class: 'row-top'},
                        h('div', {class: 'row-title'}, h('span', {dir: 'auto', class: 'title', title: chat.title}, chat.title)),
                        chat.date !== '' ? h('div', {class: '_15smv'}, chat.date) : null),
                    h('div', {class: 'row-bottom'},
                        h('div', {class: 'row-message'}, h('span', {dir: 'ltr', class: 'last-message'}, previewPieces(chat.last_message))),
                        hasUnread(chat.unread)
                            ? h('div', {class: 'row-badge'}, h('span', {class: 'badge', 'aria-label': unreadLabel(chat.unread)}, text(chat.unread)))
                            : null)))));
}

// The notice the web client shows while the chat list is filtered; it holds no span, so the first
// span of the pane stays the first chat's title.
function renderFilterNotice(notice) {
    const slots = [1, 2, 3, 4].map(() => h('div', {class: 'filter-slot'}));
    return h('div', {class: 'filter-host'},
        h('div', {},
            h('div', {},
                slots,
                h('div', {class: 'filter-slot'}, h('div', {class: 'filter-notice'}, text(notice))))));
}

function renderPane() {
    const searching = squash(page.query) !== '';
    const list = searching ? searchResults(page.query) : chatRows();
    page.shown = list;
    const host = h('div', {class: 'list-host'});
    if (searching && list.length === 0) {
        host.append(h('div', {class: 'no-results'}, h('span', {}, NOT_FOUND_TEXT)));
    } else {
        host.append(h('div', {class: 'chat-list', role: 'grid', 'aria-label': 'Lista de chats', 'aria-rowcount': list.length},
            list.map(renderRow)));
    }
    const notice = page.web.filter_notice;
    const children = notice !== undefined && notice !== null && notice !== '' ? [renderFilterNotice(notice), host] : [host];
    page.dom.pane.replaceChildren(...children);
}

function focusSearch() {
    page.dom.searchBox.focus();
    placeCaretAtEnd(page.dom.searchBox);
}

function clearSearch() {
    page.dom.searchBox.textContent = '';
    page.query = '';
    renderPane();
}

// Enter in the search box opens the first result and empties the box, like the web client does.
function openFirstResult() {
    if (squash(page.query) === '' || page.shown.length === 0)
        return;
    const chat = page.shown[0];
    clearSearch();
    openChat(chat);
}

// ---------------------------------------------------------------------------------------------
// The open chat

function openChat(chat) {
    page.chat = chat;
    page.attachMenuOpen = false;
    page.preview = null;
    renderMain();
    renderProfile();
    if (page.composer) {
        page.composer.host.focus();
        placeCaretAtEnd(page.composer.host);
    }
}

function renderMain() {
    const host = page.dom.mainHost;
    page.composer = null;
    if (!page.chat) {
        host.replaceChildren(h('div', {class: 'intro'},
            h('div', {class: 'intro-title'}, 'Cliente web simulado'),
            h('div', {class: 'intro-text'}, 'Busca un chat o elige uno de la lista para escribir.')));
        return;
    }
    const chat = page.chat;
    const header = page.dom.header = chatHeader(chat);
    // The list of messages; the web client labels it for screen readers.
    page.dom.conversation = h('div', {class: 'conversation', role: 'application', 'aria-label': 'Lista de mensajes'});
    page.dom.attachArea = h('span', {class: 'attach-area'},
        h('div', {class: 'icon-button attach-button', title: 'Adjuntar', onclick: toggleAttachMenu},
            h('span', {'data-icon': 'clip', class: 'icon'}, '+')));
    const inputHost = h('div', {
        class: 'message-input', contenteditable: 'true', role: 'textbox', 'aria-label': FOOTER_INPUT_LABEL,
        spellcheck: 'false', 'data-tab': '10',
    });
    page.dom.footer = h('footer', {},
        h('div', {class: 'footer-row'},
            h('div', {class: 'footer-inner'},
                page.dom.attachArea,
                h('span', {class: 'compose-area'},
                    h('div', {class: 'compose'},
                        h('div', {class: 'emoji-slot'}, '☺'),
                        h('div', {class: 'compose-box'},
                            h('div', {class: 'compose-field'},
                                h('div', {}, inputHost))))))));
    page.composer = makeComposer(inputHost, composer => {
        if (composer.value === '')
            return;
        const message = composer.value;
        composer.set('');
        // The chat open at the key: a click may have switched it since the text was written.
        const open = page.chat;
        if (holdKeyFault(open, message, null))
            return;
        deliver(open, message, null);
        failKeyCommandOnce(open);
    });
    page.dom.main = h('div', {id: 'main'}, header, page.dom.conversation, page.dom.footer);
    host.replaceChildren(page.dom.main);
    renderConversation();
}

// The open chat's header: its picture, its title and a hint; a click opens the profile panel.
function chatHeader(chat) {
    const src = pictureSrc(chat.picture, chat.number);
    return h('header', {class: 'chat-header', title: 'Detalles del perfil', onclick: openProfile},
        h('div', {class: 'chat-avatar'}, h('div', {}, src ? h('img', {src, alt: '', draggable: 'false'}) : null)),
        h('div', {class: 'chat-info'},
            h('div', {class: 'chat-title'}, h('span', {dir: 'auto'}, chat.title)),
            h('div', {class: 'chat-subtitle'}, 'haz clic aquí para ver la info. del contacto')));
}

// The page's fault chat_switched: a click (an operator's, or a notification's) opens another chat
// while the text waits in the box. The draft stays in the box, as the web client keeps it, and
// now belongs to the other chat.
function switchChatKeepingDraft() {
    const current = digits(page.chat && page.chat.number);
    const other = chatRows().concat(contacts().map(chatFromContact))
        .find(chat => digits(chat.number) !== '' && digits(chat.number) !== current);
    if (!other)
        return;
    page.chat = other;
    const header = chatHeader(other);
    page.dom.header.replaceWith(header);
    page.dom.header = header;
    renderConversation();
    renderProfile();
}

function historyKey(chat) {
    return digits(chat.number) || chat.title;
}

function twoDigits(value) {
    return String(value).padStart(2, '0');
}

// "[14:05, 17/12/2026] Tienda Demo: ", in the page's local time, as the web client writes it
// before an outgoing message.
function prePlainText(at) {
    const when = new Date(at);
    return '[' + twoDigits(when.getHours()) + ':' + twoDigits(when.getMinutes()) + ', ' + when.getDate() + '/' +
        (when.getMonth() + 1) + '/' + when.getFullYear() + '] ' + text(page.account.name) + ': ';
}

// The check mark of an outgoing message: the clock until the server confirms it, then one check,
// then two once delivered.
const TICK_ICONS = {0: 'msg-time', 1: 'msg-check', 2: 'msg-dblcheck'};
const TICK_SIGNS = {0: '🕓', 1: '✓', 2: '✓✓'};

function setTicks(entry, ticks) {
    entry.ticks = ticks;
    entry.status.setAttribute('data-icon', TICK_ICONS[ticks] || 'msg-time');
    entry.status.textContent = TICK_SIGNS[ticks] || TICK_SIGNS[0];
}

// One outgoing message as the chat shows it.
function outgoingEntry(message, attachmentName, at, ticks) {
    const entry = {text: message, at};
    entry.status = h('span', {class: 'bubble-status'});
    entry.node = h('div', {class: 'bubble out message-out', 'data-pre-plain-text': prePlainText(at)},
        attachmentName ? h('div', {class: 'bubble-attachment'}, '▤ ' + attachmentName) : null,
        message !== '' ? h('div', {class: 'bubble-text'}, h('span', {class: 'selectable-text copyable-text', dir: 'ltr'}, h('span', {}, message))) : null,
        h('div', {class: 'bubble-meta'}, h('span', {class: 'bubble-time'}, prePlainText(at).slice(1, 6)), ' ', entry.status));
    setTicks(entry, ticks);
    return entry;
}

function addToHistory(chatNumber, entry) {
    const key = digits(chatNumber) || chatNumber;
    if (!page.history.has(key))
        page.history.set(key, []);
    page.history.get(key).push(entry);
}

// One check becomes two once the server counts the message delivered.
function scheduleDelivered(entry) {
    if (entry.ticks !== 1)
        return;
    setTimeout(() => setTicks(entry, 2), Math.max(0, Number(page.web.delivered_after_ms) || 0));
}

// The chats' history as the server keeps it: what this account sent before, also before a reload.
function loadHistory(history) {
    if (page.historyLoaded || !Array.isArray(history))
        return;
    page.historyLoaded = true;
    for (const record of history) {
        if (!record || typeof record !== 'object')
            continue;
        const entry = outgoingEntry(text(record.text), record.attachment ? text(record.attachment) : '', Number(record.at) || Date.now(),
            Number(record.ticks) || 0);
        addToHistory(text(record.chat), entry);
        scheduleDelivered(entry);
    }
}

function renderConversation() {
    const chat = page.chat;
    const bubbles = [];
    if (chat.last_message !== '')
        bubbles.push(h('div', {class: 'bubble in message-in'}, h('div', {class: 'bubble-text'}, previewPieces(chat.last_message))));
    for (const sent of page.history.get(historyKey(chat)) || [])
        bubbles.push(sent.node);
    page.dom.conversation.replaceChildren(...bubbles);
    page.dom.conversation.scrollTop = page.dom.conversation.scrollHeight;
}

// A box the user writes into: a contenteditable host holding one paragraph with one span. The text
// lives in a JS string and the span only shows it, so pasted line feeds are sent exactly as pasted.
function makeComposer(host, onEnter) {
    const span = h('span', {class: 'composed'});
    const paragraph = h('p', {class: 'selectable-text copyable-text'}, span);
    const composer = {
        host,
        paragraph,
        value: '',
        allSelected: false,
        set(value) {
            composer.value = value;
            composer.allSelected = false;
            span.textContent = value;
            host.classList.toggle('empty', value === '');
            placeCaretAtEnd(host);
        },
        insert(more) {
            composer.set(composer.value + more);
        },
        attach() {
            if (!paragraph.isConnected)
                host.replaceChildren(paragraph);
        },
        detach() {
            paragraph.remove();
        },
    };
    host.append(paragraph);
    host.classList.add('empty');
    host.addEventListener('keydown', event => {
        if (event.isComposing)
            return;
        if (event.key === 'Enter') {
            event.preventDefault();
            if (event.shiftKey)
                composer.insert('\n');
            else
                onEnter(composer);
        } else if (event.key === 'Backspace' || event.key === 'Delete') {
            event.preventDefault();
            composer.set(composer.allSelected ? '' : event.key === 'Delete' ? composer.value : dropLast(composer.value));
        } else if ((event.key === 'a' || event.key === 'A') && (event.ctrlKey || event.metaKey)) {
            // Select all: the next Backspace or Delete empties the box.
            event.preventDefault();
            composer.allSelected = true;
        } else if (event.key !== 'Control' && event.key !== 'Shift' && event.key !== 'Meta') {
            composer.allSelected = false;
        }
    });
    host.addEventListener('beforeinput', event => {
        event.preventDefault();
        switch (event.inputType) {
        case 'insertText':
        case 'insertReplacementText':
            composer.insert(event.data !== null ? event.data
                : event.dataTransfer ? event.dataTransfer.getData('text/plain') : '');
            break;
        case 'insertLineBreak':
        case 'insertParagraph':
            composer.insert('\n');
            break;
        case 'deleteContentBackward':
            composer.set(dropLast(composer.value));
            break;
        default:
            // The paste handler below takes pastes; cut, drop and undo change nothing here.
            break;
        }
    });
    host.addEventListener('paste', event => {
        event.preventDefault();
        let pasted = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
        const fault = pageFault('paste', page.chat);
        if (fault === 'paste_cut_short') {
            // Only the first half arrives.
            const characters = Array.from(pasted);
            pasted = characters.slice(0, Math.ceil(characters.length / 2)).join('');
        } else if (fault === 'clipboard_overwritten') {
            // Another program wrote the clipboard between the client's copy and its paste.
            pasted = OVERWRITTEN_CLIPBOARD_TEXT;
            if (navigator.clipboard)
                navigator.clipboard.writeText(pasted).catch(() => {});
        }
        if (composer.allSelected)
            composer.set(pasted);
        else
            composer.insert(pasted);
        if (fault === 'chat_switched')
            switchChatKeepingDraft();
    });
    host.addEventListener('drop', event => event.preventDefault());
    host.addEventListener('focus', () => placeCaretAtEnd(host));
    return composer;
}

// Shows the message in the chat and records it with the simulator. Records go out one after
// another, in the order the user sent them.
function deliver(chat, message, file) {
    const entry = outgoingEntry(message, file ? file.name + ' (' + file.size + ' B)' : '', Date.now(), 0);
    const status = entry.status;
    addToHistory(historyKey(chat), entry);
    if (page.chat === chat)
        renderConversation();
    page.sending = page.sending.then(async () => {
        try {
            const attachment = file ? {name: file.name, base64: await readBase64(file)} : null;
            const response = await fetch('/_page/sent', {
                method: 'POST',
                headers: {'Content-Type': 'application/json'},
                body: JSON.stringify({chat: chat.number, text: message, attachment}),
            });
            if (!response.ok)
                status.textContent = '⚠';
            if (response.ok) {
                // The simulator may break locators after a number of sent messages.
                const answer = await response.json();
                setTicks(entry, Number(answer.ticks) || 0);
                scheduleDelivered(entry);
                if (Array.isArray(answer.broken) && JSON.stringify(answer.broken) !== JSON.stringify(brokenNames()))
                    setBroken(answer.broken);
            }
            status.title = response.ok ? 'Enviado' : 'No se pudo registrar el envío (' + response.status + ')';
        } catch (error) {
            status.textContent = '⚠';
            status.title = 'No se pudo registrar el envío: ' + error;
        }
    });
}

// The page's faults around the paste and the key (web.page_faults, POST /_sim/page/faults): the
// simulator says at each paste and send key which one applies now, and uses it up. Asked
// synchronously: the paste and the key handler must act on the answer before they return.
function pageFault(moment, chat) {
    if (!(Number(page.web.page_faults_left) > 0))
        return null;
    try {
        const request = new XMLHttpRequest();
        request.open('POST', '/_page/fault', false);
        request.setRequestHeader('Content-Type', 'application/json');
        request.send(JSON.stringify({moment, chat: chat ? text(chat.number) : ''}));
        const answer = JSON.parse(request.responseText);
        page.lastHoldMs = Number(answer.hold_ms) || 0;
        return typeof answer.fault === 'string' ? answer.fault : null;
    } catch (error) {
        return null;
    }
}

// The page's fault key_held: the key sends the message (recorded with the simulator at once), then
// the key's handler waits for the simulator's hold, so that the key's WebDriver command does not
// return meanwhile. An attachment's file is not sent this way. True when the fault applied.
function holdKeyFault(chat, message, file) {
    if (pageFault('key', chat) !== 'key_held')
        return false;
    const hold = page.lastHoldMs;
    const entry = outgoingEntry(message, file ? file.name : '', Date.now(), 0);
    addToHistory(historyKey(chat), entry);
    if (page.chat === chat)
        renderConversation();
    try {
        const request = new XMLHttpRequest();
        request.open('POST', '/_page/sent', false);
        request.setRequestHeader('Content-Type', 'application/json');
        request.send(JSON.stringify({chat: chat.number, text: message, attachment: null}));
        const answer = JSON.parse(request.responseText);
        setTicks(entry, Number(answer.ticks) || 0);
        scheduleDelivered(entry);
        const wait = new XMLHttpRequest();
        wait.open('GET', '/_page/hold?ms=' + hold, false);
        wait.send();
    } catch (error) {
        entry.status.textContent = '⚠';
    }
    return true;
}

// The page's fault web.key_error_numbers: the send key reaches the page and the message goes out,
// then an alert opens inside the key's own handler, so the WebDriver command after the key fails.
// Once per chat in the page's life.
function failKeyCommandOnce(chat) {
    const key = digits(chat.number) || chat.title;
    if (!listed(page.web.key_error_numbers, chat.number) || page.keyErrors.has(key))
        return;
    page.keyErrors.add(key);
    window.alert('Error simulado: la tecla llegó a la página y su comando falla');
}

async function readBase64(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    let binary = '';
    for (let offset = 0; offset < bytes.length; offset += 0x8000)
        binary += String.fromCharCode.apply(null, bytes.subarray(offset, offset + 0x8000));
    return btoa(binary);
}

// ---------------------------------------------------------------------------------------------
// Attachments: the clip opens a menu whose file input opens the media preview

function toggleAttachMenu(event) {
    event.stopPropagation();
    page.attachMenuOpen = !page.attachMenuOpen;
    renderAttachMenu();
}

function renderAttachMenu() {
    const area = page.dom.attachArea;
    if (!area)
        return;
    const old = area.querySelector('.attach-menu');
    if (old)
        old.remove();
    if (!page.attachMenuOpen)
        return;
    const input = h('input', {type: 'file', class: 'file-input'});
    input.addEventListener('change', () => {
        const file = input.files && input.files[0];
        page.attachMenuOpen = false;
        renderAttachMenu();
        if (file)
            openPreview(file);
    });
    const pick = event => {
        event.stopPropagation();
        if (event.target !== input)
            input.click();
    };
    area.append(h('div', {class: 'attach-menu'},
        h('ul', {},
            h('li', {class: 'attach-item', onclick: pick},
                h('div', {class: 'attach-icon'}, h('span', {'data-icon': 'attach-image', class: 'icon'}, '▣'), input),
                h('div', {class: 'attach-label'}, 'Fotos y videos')))));
}

function openPreview(file) {
    closePreview();
    // While the preview is open its caption is the page's only message paragraph.
    page.composer.detach();
    const captionHost = h('div', {
        class: 'caption-input', contenteditable: 'true', role: 'textbox', 'aria-label': 'Añade un comentario',
        spellcheck: 'false',
    });
    const caption = makeComposer(captionHost, () => sendPreview());
    const isImage = file.type.startsWith('image/');
    const thumbnail = isImage
        ? h('img', {class: 'preview-image', src: URL.createObjectURL(file), alt: file.name})
        : h('div', {class: 'preview-file'}, '▤');
    const node = h('div', {class: 'media-preview'},
        h('div', {class: 'preview-head'},
            h('div', {class: 'icon-button', title: 'Cerrar', onclick: () => closePreview()},
                h('span', {'data-icon': 'x', class: 'icon'}, '✕')),
            h('div', {class: 'preview-name'}, file.name + ' · ' + file.size + ' B')),
        h('div', {class: 'preview-body'}, thumbnail),
        h('div', {class: 'preview-foot'},
            h('div', {class: 'caption-box'}, captionHost),
            h('div', {class: 'send-button', title: 'Enviar', onclick: () => sendPreview()},
                h('span', {'data-icon': 'send', class: 'icon'}, '➤'))));
    page.preview = {file, caption, node};
    page.dom.main.insertBefore(node, page.dom.footer);
    captionHost.focus();
}

function closePreview() {
    if (!page.preview)
        return;
    page.preview.node.remove();
    page.preview = null;
    if (page.composer)
        page.composer.attach();
}

function sendPreview() {
    const preview = page.preview;
    if (!preview)
        return;
    const caption = preview.caption.value;
    closePreview();
    const chat = page.chat;
    if (holdKeyFault(chat, caption, null))
        return;
    deliver(chat, caption, preview.file);
    failKeyCommandOnce(chat);
    if (page.composer) {
        page.composer.host.focus();
        placeCaretAtEnd(page.composer.host);
    }
}

// ---------------------------------------------------------------------------------------------
// Profile panels: the open chat's (a section beside the chat) and the account's own

function openProfile() {
    page.profileOpen = true;
    renderProfile();
}

function closeProfile() {
    page.profileOpen = false;
    renderProfile();
}

// The panel always shows the chat that is open now; opening another chat does not close it.
function renderProfile() {
    const host = page.dom.drawerRight;
    if (!page.profileOpen || !page.chat) {
        host.replaceChildren();
        host.classList.remove('open');
        return;
    }
    const chat = page.chat;
    const src = pictureSrc(chat.picture, chat.number);
    const number = chat.profile_number !== undefined && chat.profile_number !== null
        ? text(chat.profile_number) : formatNumber(chat.number);
    const name = chat.profile_h2 !== undefined && chat.profile_h2 !== null ? text(chat.profile_h2) : (chat.name || chat.title);
    host.classList.add('open');
    host.replaceChildren(h('section', {class: 'profile'},
        h('header', {class: 'drawer-head'},
            h('button', {class: 'drawer-close', type: 'button', title: 'Cerrar', onclick: closeProfile},
                h('span', {'data-icon': 'x', class: 'icon'}, '✕')),
            h('div', {class: 'drawer-title'}, 'Info. del contacto')),
        h('div', {class: 'profile-picture'}, src ? h('img', {src, alt: ''}) : h('div', {class: 'no-picture'})),
        h('h2', {class: 'profile-name'}, h('span', {class: 'selectable-text copyable-text', dir: 'auto'}, name)),
        // A scenario's "profile_number": false is a profile that shows no number at all.
        chat.profile_number === false ? null
            : h('div', {class: 'profile-number'}, h('span', {class: 'selectable-text copyable-text'}, h('span', {}, number)))));
}

function openBusinessDrawer(event) {
    if (event)
        event.stopPropagation();
    page.businessDrawerOpen = true;
    renderBusinessDrawer();
}

function closeBusinessDrawer() {
    page.businessDrawerOpen = false;
    renderBusinessDrawer();
}

function renderBusinessDrawer() {
    const host = page.dom.drawerLeft;
    if (!page.businessDrawerOpen) {
        host.replaceChildren();
        host.classList.remove('open');
        return;
    }
    host.classList.add('open');
    host.replaceChildren(h('div', {class: 'drawer'},
        h('header', {class: 'drawer-head'},
            h('button', {class: 'drawer-back', type: 'button', title: 'Atrás', onclick: closeBusinessDrawer},
                h('span', {'data-testid': 'back', 'data-icon': 'back', class: 'icon'}, '←')),
            h('div', {class: 'drawer-title'}, 'Perfil de empresa')),
        h('div', {class: 'drawer-picture'}, h('img', {src: accountPicture(), alt: ''})),
        h('div', {class: 'drawer-field'},
            h('div', {class: 'field-label'}, 'Número de teléfono'),
            h('div', {class: 'field-value selectable-text copyable-text'}, accountShownText()))));
}

function togglePersonalMenu(event) {
    event.stopPropagation();
    page.personalMenuOpen = !page.personalMenuOpen;
    renderPersonalMenu();
}

function renderPersonalMenu() {
    const host = page.dom.menuSpan;
    if (!page.personalMenuOpen) {
        host.replaceChildren();
        return;
    }
    const item = (label, action) => h('li', {class: 'menu-item', onclick: action}, h('div', {}, label));
    host.replaceChildren(h('div', {class: 'menu'},
        h('ul', {},
            h('div', {},
                item('Perfil', openPersonalDrawer),
                item('Dispositivos vinculados', closePersonalMenu),
                item('Ajustes', closePersonalMenu)))));
}

function closePersonalMenu() {
    page.personalMenuOpen = false;
    renderPersonalMenu();
}

function openPersonalDrawer(event) {
    if (event)
        event.stopPropagation();
    closePersonalMenu();
    page.personalDrawerOpen = true;
    renderPersonalDrawer();
}

function renderPersonalDrawer() {
    const host = page.dom.drawerSpan;
    if (!page.personalDrawerOpen) {
        host.replaceChildren();
        return;
    }
    // The first span of this drawer is the account's number (or name): nothing above it has one.
    host.replaceChildren(h('div', {class: 'drawer personal'},
        h('div', {class: 'drawer-head'},
            h('button', {class: 'drawer-back', type: 'button', title: 'Atrás', onclick: () => {
                page.personalDrawerOpen = false;
                renderPersonalDrawer();
            }}, '←'),
            h('div', {class: 'drawer-title'}, 'Perfil')),
        h('div', {class: 'drawer-picture'}, h('img', {src: accountPicture(), alt: ''})),
        h('div', {class: 'drawer-field'},
            h('div', {class: 'field-label'}, 'Tu cuenta'),
            h('span', {class: 'field-value', dir: 'auto'}, accountShownText()))));
}

// Escape closes the topmost open thing, one per press.
function closeTopmost() {
    if (page.personalDrawerOpen) {
        page.personalDrawerOpen = false;
        renderPersonalDrawer();
    } else if (page.personalMenuOpen) {
        closePersonalMenu();
    } else if (page.attachMenuOpen) {
        page.attachMenuOpen = false;
        renderAttachMenu();
    } else if (page.preview) {
        closePreview();
    } else if (page.businessDrawerOpen) {
        closeBusinessDrawer();
    } else if (page.profileOpen) {
        closeProfile();
    }
}

// ---------------------------------------------------------------------------------------------
// The direct-send address: /send?phone=..&text=

function startDirectSend() {
    const parameters = new URLSearchParams(location.search);
    const phone = parameters.get('phone') || '';
    const prefilled = parameters.get('text') || '';
    const modals = page.dom.modalSpan;
    modals.replaceChildren(h('div', {class: 'loading'},
        h('div', {class: 'loading-box'}, h('div', {class: 'spinner'}), h('div', {}, 'Iniciando chat'))));
    // An unreachable number never gets past the loading box.
    if (listed(page.web.unreachable_numbers, phone))
        return;
    setTimeout(() => {
        modals.replaceChildren();
        if (phone === '' || listed(page.web.invalid_numbers, phone)) {
            showInvalidNotice();
            return;
        }
        const contact = contactByNumber(phone);
        const chat = contact ? chatFromContact(contact) : {
            title: formatNumber(phone), name: '', number: phone, picture: 'default', last_message: '',
            date: '', unread: 0, profile_number: undefined, profile_h2: undefined,
        };
        openChat(chat);
        if (page.composer && prefilled !== '')
            page.composer.set(prefilled);
    }, 700);
}

// The notice is the page's only role="button": its text sits in the div before the button's row.
function showInvalidNotice() {
    const modals = page.dom.modalSpan;
    const dismiss = () => modals.replaceChildren();
    modals.replaceChildren(h('div', {class: 'overlay'},
        h('div', {class: 'popup'},
            h('div', {class: 'popup-text'}, INVALID_NUMBER_TEXT),
            h('div', {class: 'popup-actions'},
                h('div', {role: 'button', tabindex: '0', class: 'popup-button', onclick: dismiss},
                    h('div', {class: 'popup-button-label'}, 'OK'))))));
}


// ---------------------------------------------------------------------------------------------
// Broken locators: the page changed on purpose

// What the page changes so that the client's locator of that name misses, the way the real web
// client's updates rename classes and ids or move elements. The simulator serves the names in
// "broken" of /_page/state (the scenario's web.broken, POST /_sim/page/break and /restore,
// web.break_after_sent). Each change is idempotent; an observer applies them again after every
// render, so a rebuilt part of the page stays broken. CONTRACT.md lists what each name changes.
const BREAKS = {
    qr_canvas: () => each('.qr', host => {
        // Out of reach of any XPath: the canvas moves into a shadow root.
        if (host.shadowRoot)
            return;
        const canvas = host.querySelector('canvas');
        if (canvas)
            host.attachShadow({mode: 'open'}).append(canvas);
    }),
    account_header: () => each('div.layout', node => retag(node, 'main')),
    account_picture: () => each('span.side-header-slot', node => retag(node, 'div')),
    business_account_button: () => each('[data-testid="chatlist-header"]', node => node.setAttribute('data-testid', 'chatlist-header-v2')),
    business_drawer_value: () => each('.drawer-left .field-value', node => node.className = 'field-value selectable copyable'),
    business_drawer_back: () => each('[data-testid="back"]', node => node.setAttribute('data-testid', 'back-v2')),
    personal_account_button: () => each('div.personal-header', node => retag(node, 'section')),
    personal_menu_profile: () => each('.personal-menu li > div', node => retag(node, 'span')),
    personal_drawer_value: () => each('.personal-drawer span.field-value', node => retag(node, 'div')),
    search_box: () => each('.search-input', node => {
        node.classList.remove('copyable-text', 'selectable-text');
        node.classList.add('copyable-area', 'selectable-area');
    }),
    search_label: () => each('label.search-label', node => retag(node, 'div').addEventListener('click', focusSearch)),
    search_reset: () => each('.search-reset > span', node => retag(node, 'i')),
    chat_pane: () => each('#pane-side', node => node.id = 'pane-side-v2'),
    search_result: () => {
        // The list moves out of the pane into a sibling: the pane itself stays, empty.
        const pane = page.dom.pane;
        if (!pane || pane.childNodes.length === 0)
            return;
        let moved = pane.nextElementSibling;
        if (!moved || !moved.classList.contains('pane-moved')) {
            moved = h('div', {class: 'pane-moved'});
            pane.after(moved);
        }
        moved.replaceChildren(...pane.childNodes);
    },
    filter_notice: () => each('div.filter-notice', node => retag(node, 'span')),
    chat_picture: () => each('.chat-avatar > div > img', node => {
        const wrapper = h('span', {class: 'avatar-frame'});
        node.replaceWith(wrapper);
        wrapper.append(node);
    }),
    chat_header: () => each('#main > header span', node => retag(node, 'strong')),
    profile_number: () => each('.profile-number > span', node => node.className = 'selectable copyable'),
    profile_name: () => each('h2.profile-name', node => retag(node, 'div')),
    message_box: () => each('p.selectable-text.copyable-text', node => node.className = 'copyable-text selectable-text'),
    message_box_footer: () => each('footer p', node => node.classList.add('lexical-paragraph')),
    message_input: () => each('span.compose-area', node => retag(node, 'div')),
    // The composer moves out of the footer element: the footer becomes a div.
    message_box_text: () => each('#main > footer', node => {
        const other = retag(node, 'div');
        other.classList.add('footer-v2');
        if (page.dom.footer === node)
            page.dom.footer = other;
    }),
    caption_box_text: () => each('.caption-input[contenteditable="true"]', node => node.setAttribute('contenteditable', 'plaintext-only')),
    chat_header_title: () => each('#main > header span[dir]', node => node.removeAttribute('dir')),
    message_list: () => each('#main div.conversation[role="application"]', node => node.setAttribute('role', 'region')),
    outgoing_bubble: () => each('div.message-out[data-pre-plain-text]', node => {
        node.setAttribute('data-plain-prefix', node.getAttribute('data-pre-plain-text'));
        node.removeAttribute('data-pre-plain-text');
    }),
    bubble_text: () => each('.message-out span.selectable-text.copyable-text', node => node.className = 'selectable copyable'),
    bubble_check: () => each('.message-out [data-icon="msg-check"], .message-out [data-icon="msg-dblcheck"]',
        node => node.setAttribute('data-icon', node.getAttribute('data-icon') === 'msg-check' ? 'status-check' : 'status-dblcheck')),
    attach_button: () => each('[data-icon="clip"]', node => node.setAttribute('data-icon', 'plus-rounded')),
    attach_image_input: () => each('[data-icon="attach-image"]', node => node.setAttribute('data-icon', 'attach-photo')),
    preview_send: () => each('[data-icon="send"]', node => node.setAttribute('data-icon', 'wds-ic-arrow')),
    direct_send_notice: () => {
        each('div.popup-actions', node => retag(node, 'span'));
        each('div.popup-text', node => retag(node, 'p'));
    },
    direct_send_notice_ok: () => each('div.popup-button-label', node => retag(node, 'span')),
    chat_rows: () => each('[aria-label="Lista de chats"]', node => node.setAttribute('aria-label', 'Chats')),
    row_title: () => each('span.title[dir]', node => node.removeAttribute('dir')),
    row_last_message: () => each('span.last-message[dir]', node => node.removeAttribute('dir')),
    row_date: () => each('._15smv', node => node.className = '_ak8i'),
    // The row's pictures, its emoji included, become backgrounds: no img is left in a row.
    row_picture: () => each('.row img', node => {
        const picture = h('div', {class: 'row-picture'});
        picture.style.backgroundImage = 'url("' + node.getAttribute('src') + '")';
        node.replaceWith(picture);
    }),
    row_unread: () => each('span.badge[aria-label]', node => node.removeAttribute('aria-label')),
};

function each(selector, change) {
    document.querySelectorAll(selector).forEach(change);
}

// The same element under another tag: attributes and children move over (listeners on the
// children stay with them).
function retag(node, tag) {
    const other = document.createElement(tag);
    for (const attribute of node.attributes)
        other.setAttribute(attribute.name, attribute.value);
    other.append(...node.childNodes);
    node.replaceWith(other);
    return other;
}

function brokenNames() {
    return Array.isArray(page.web.broken) ? page.web.broken.filter(name => typeof name === 'string') : [];
}

let breakObserver = null;

function applyBreaks() {
    if (breakObserver)
        breakObserver.disconnect();
    for (const name of brokenNames())
        if (BREAKS[name])
            BREAKS[name]();
    if (breakObserver) {
        breakObserver.takeRecords();
        breakObserver.observe(document.getElementById('app'), {childList: true, subtree: true});
    }
}

function watchBreaks() {
    breakObserver = new MutationObserver(() => applyBreaks());
    applyBreaks();
}

// A new list of broken names: what is no longer broken comes back by building the page anew
// (the open chat and panels included); what is newly broken is changed in place.
function setBroken(names) {
    const before = brokenNames();
    page.web.broken = Array.isArray(names) ? names : [];
    const now = brokenNames();
    if (before.some(name => !now.includes(name))) {
        if (page.linked)
            rebuildLinked();
        else if (page.loginShown)
            renderLogin(page.lastCode);
    }
    applyBreaks();
}

function rebuildLinked() {
    page.query = '';
    renderLinked(true);
    renderProfile();
    renderBusinessDrawer();
    renderPersonalMenu();
    renderPersonalDrawer();
}

// ---------------------------------------------------------------------------------------------
// Start

document.addEventListener('keydown', event => {
    if (event.key === 'Escape')
        closeTopmost();
});

document.addEventListener('click', event => {
    if (page.personalMenuOpen && !page.dom.menuSpan.contains(event.target))
        closePersonalMenu();
    if (page.attachMenuOpen && page.dom.attachArea && !page.dom.attachArea.contains(event.target)) {
        page.attachMenuOpen = false;
        renderAttachMenu();
    }
});

// Asks the simulator for the scenario and the link state; until linked it shows the QR code and
// asks again every second.
async function load() {
    let state;
    try {
        const response = await fetch('/_page/state', {cache: 'no-store'});
        state = await response.json();
    } catch (error) {
        setTimeout(load, 1000);
        return;
    }
    if (page.linked) {
        // Once linked only the broken locators and the faults left can change.
        page.web.page_faults_left = state.page_faults_left;
        if (JSON.stringify(state.broken || []) !== JSON.stringify(brokenNames()))
            setBroken(state.broken);
        setTimeout(load, 1000);
        return;
    }
    page.web = state && typeof state === 'object' ? state : {};
    page.account = page.web.account && typeof page.web.account === 'object' ? page.web.account : {};
    if (state.linked) {
        page.linked = true;
        loadHistory(state.history);
        renderLinked();
        applyBreaks();
        setTimeout(load, 1000);
        return;
    }
    if (!page.loginShown) {
        page.loginShown = true;
        renderLogin(state.qr_code);
    } else if (page.qrCanvas && state.qr_code && state.qr_code.payload !== page.qrCanvas.dataset.payload) {
        // The code changes every refresh period, like the real page's.
        drawQr(page.qrCanvas, state.qr_code);
    }
    applyBreaks();
    setTimeout(load, 1000);
}

watchBreaks();
load();
