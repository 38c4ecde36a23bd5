-- +migrate Up
-- What each placement was to be, stored before its request goes out and
-- closed with its outcome: an order whose reply never came leaves a trace.
CREATE TABLE order_intents (
    id TEXT NOT NULL PRIMARY KEY,
    fk_exchange_identities_id_belongs_to TEXT REFERENCES exchange_identities NOT NULL,
    client_order_id TEXT NOT NULL,
    symbol TEXT NOT NULL,
    side TEXT NOT NULL,
    quantity TEXT NOT NULL,
    price TEXT NOT NULL,
    manual BOOLEAN NOT NULL,
    created_at TIMESTAMP NOT NULL,
    closed_at TIMESTAMP,
    outcome TEXT,
    external_id TEXT
);
CREATE INDEX order_intents_open ON order_intents (created_at) WHERE closed_at IS NULL;
CREATE INDEX order_intents_closed ON order_intents (created_at) WHERE closed_at IS NOT NULL;

-- Where the engine proves, before it trades, that the file takes writes
-- (a full disk refuses them); rows live only inside the probing
-- transaction.
CREATE TABLE write_probes (
    id INTEGER NOT NULL PRIMARY KEY,
    payload BLOB NOT NULL
);

-- +migrate Down
DROP TABLE write_probes;
DROP TABLE order_intents;
