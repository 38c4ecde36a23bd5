-- +migrate Up
-- Every store inserts rows by position: the column order is part of the format.
-- Times are TEXT in the fixed-width UTC form "2024-02-19T11:41:00.000000000Z",
-- so comparing and sorting the texts orders the instants. Decimals are TEXT so
-- they read back with every digit; numeric comparisons cast them (see the
-- expression index on filled_quantity).

CREATE TABLE engine_configs (
    id TEXT NOT NULL PRIMARY KEY,
    created_at TIMESTAMP NOT NULL,
    updated_at TIMESTAMP NOT NULL,
    used_at TIMESTAMP NOT NULL,
    name TEXT NOT NULL UNIQUE,
    scheme TEXT NOT NULL
);

CREATE TABLE engine_cycles (
    id TEXT NOT NULL PRIMARY KEY,
    session_id TEXT NOT NULL,
    number INT NOT NULL,
    started_at TIMESTAMP NOT NULL,
    completed_at TIMESTAMP NOT NULL,
    report TEXT NOT NULL,
    UNIQUE (session_id, number)
);

CREATE TABLE exchange_configs (
    id TEXT NOT NULL PRIMARY KEY,
    created_at TIMESTAMP NOT NULL,
    updated_at TIMESTAMP NOT NULL,
    used_at TIMESTAMP NOT NULL,
    name TEXT NOT NULL UNIQUE,
    fk_exchange_identities_id_belongs_to TEXT REFERENCES exchange_identities NOT NULL,
    scheme TEXT NOT NULL
);

CREATE TABLE exchange_identities (
    id TEXT NOT NULL PRIMARY KEY,
    created_at TIMESTAMP NOT NULL,
    type TEXT NOT NULL,
    codename TEXT NOT NULL,
    UNIQUE (type, codename)
);

CREATE TABLE orders (
    id TEXT NOT NULL PRIMARY KEY,
    fk_exchange_identities_id_belongs_to TEXT REFERENCES exchange_identities NOT NULL,
    external_id TEXT NOT NULL,
    symbol TEXT NOT NULL,
    side TEXT NOT NULL,
    price TEXT NOT NULL,
    total_quantity TEXT NOT NULL,
    filled_quantity TEXT NOT NULL,
    cancelled BOOLEAN,
    manual BOOLEAN NOT NULL,
    placed_at TIMESTAMP NOT NULL,
    accepted_at TIMESTAMP,
    closed_at TIMESTAMP,
    archived_at TIMESTAMP,
    UNIQUE (fk_exchange_identities_id_belongs_to, external_id)
);

CREATE TABLE logs (
    id TEXT NOT NULL PRIMARY KEY,
    created_at TIMESTAMP NOT NULL,
    level INTEGER NOT NULL,
    message TEXT NOT NULL,
    metadata TEXT
);

CREATE TABLE users (
    id TEXT NOT NULL PRIMARY KEY,
    created_at TIMESTAMP NOT NULL,
    updated_at TIMESTAMP NOT NULL,
    name TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    permissions INTEGER NOT NULL,
    root BOOLEAN NOT NULL
);

-- The root user; the program provides the hash of the initial root password
-- while this migration runs.
INSERT INTO users VALUES (
    '8ltgfc00000000000000',
    '2006-12-09T19:00:00.000000000Z',
    '2006-12-09T19:00:00.000000000Z',
    'admin',
    qv_initial_root_password_hash(),
    65535,
    1
);

CREATE INDEX orders_symbol ON orders (symbol);
CREATE INDEX orders_side ON orders (side);
CREATE INDEX orders_filled_quantity ON orders (CAST(filled_quantity AS NUMERIC));
CREATE INDEX orders_cancelled ON orders (cancelled);
CREATE INDEX orders_placed_at ON orders (placed_at);
CREATE INDEX orders_accepted_at ON orders (accepted_at);
CREATE INDEX orders_closed_at ON orders (closed_at);
CREATE INDEX orders_manual ON orders (manual);
CREATE INDEX orders_archived_at ON orders (archived_at);
CREATE INDEX engine_cycles_started_at ON engine_cycles (started_at);
CREATE INDEX engine_cycles_completed_at ON engine_cycles (completed_at);
CREATE INDEX logs_created_at ON logs (created_at);
CREATE INDEX logs_message ON logs (message);
CREATE INDEX logs_level ON logs (level);

-- +migrate Down
DROP TABLE engine_configs;
DROP TABLE engine_cycles;
DROP TABLE exchange_configs;
DROP TABLE exchange_identities;
DROP TABLE orders;
DROP TABLE logs;
DROP TABLE users;
