export * from './constants';
export * from './id';
export * from './persist';
export * from './records';
export * from './config';
export * from './update';
export * from './global-data';
export * from './client-config';
